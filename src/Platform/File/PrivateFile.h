#pragma once
// Files that only the service's user may read: created 0600 (an existing one narrowed to
// 0600), never through a link, only regular files.
#include <filesystem>
#include <string_view>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

// Opens `path` for writing as such a file, emptied; invalid (the file left as it was) when it
// cannot be opened or is no regular file.
UniqueFd openPrivateFile(const std::filesystem::path& path);

// Creates or replaces the content of `path` with `bytes`; false (the file left as it was
// when it could not be opened or checked) on any failure.
bool writePrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace VL::Platform
