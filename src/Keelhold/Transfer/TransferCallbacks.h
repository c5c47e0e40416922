#pragma once
// libcurl's callbacks of a Transfer (C calling convention, no exception leaves them).
#include <cstddef>

namespace VL::Transfer::TransferImpl {

// Appends to a Sink; 0 (libcurl aborts) once the sink's limit would be passed.
std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* sink);
// Hands the next bytes of an Upload to libcurl.
std::size_t sendData(char* buffer, std::size_t size, std::size_t count, void* upload);
// Non-zero (libcurl aborts) once the std::atomic<bool> stop flag is raised.
int progressCallback(void* stop, long long, long long, long long, long long);

}  // namespace VL::Transfer::TransferImpl
