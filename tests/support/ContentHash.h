#pragma once
// A file's content hash as the agent computes it (for policies that name a test's program).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"

namespace VL::Test {

inline std::string contentHash(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string hash;
    VL::ProcessProvider::Process::hashFileContents(fd, hash);
    if (fd >= 0) ::close(fd);
    return hash;
}

}  // namespace VL::Test
