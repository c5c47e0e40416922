#pragma once
// Opening a file into its owner. Every descriptor is close-on-exec: a child gets only the
// descriptors prepared for it.
#include <sys/types.h>

#include <filesystem>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

// open(2) with `flags` | O_CLOEXEC (and `mode` when creating), retried after EINTR.
// On failure the result holds nothing and `error`, when given, gets errno (errno stays set too).
UniqueFd openFile(const std::filesystem::path& path, int flags, mode_t mode = 0, int* error = nullptr);

}  // namespace VL::Platform
