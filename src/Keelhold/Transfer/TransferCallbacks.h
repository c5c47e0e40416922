#pragma once
// libcurl's callbacks of a Transfer (C calling convention, no exception leaves them).
#include <cstddef>
#include <cstdint>

namespace VL::Transfer::TransferImpl {

// Appends to a Sink; 0 (libcurl aborts) once the sink's limit would be passed.
std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* sink);
// Hands the next bytes of an Upload to libcurl; aborts the exchange when they cannot be read.
std::size_t sendData(char* buffer, std::size_t size, std::size_t count, void* upload);
// Moves an Upload to `offset` from its start (libcurl's seek callback: 0 done, 1 refused).
int seekData(void* upload, std::int64_t offset, int origin);
// Non-zero (libcurl aborts) once the std::atomic<bool> stop flag is raised.
int progressCallback(void* stop, long long, long long, long long, long long);

}  // namespace VL::Transfer::TransferImpl
