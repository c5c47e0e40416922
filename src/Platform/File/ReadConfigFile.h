#pragma once
// Reading a small configuration file whole: only a regular file, never through a link at its
// last part, never a file past the size cap (configuration, not data). Opening does not block
// on a FIFO put in the file's place.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace VL::Platform {

enum class FileTrust {
    // Whoever may read it.
    AnyOwner,
    // Owned by root (or by the process's own user, for runs without root), and neither group
    // nor others may write it: text that decides for the machine.
    RootOrSelf,
};

// The file's bytes; nullopt when it is missing, unreadable, not a regular file, a link, above
// `maxBytes`, or not trusted as asked.
std::optional<std::string> readConfigFile(const std::filesystem::path& path, std::size_t maxBytes, FileTrust trust);

// Whether fstat facts meet the trust asked for.
bool isTrusted(const struct stat& info, FileTrust trust);

// The rest of an open file's bytes; nullopt on a read error or past `maxBytes`.
std::optional<std::string> readUpTo(int fd, std::size_t maxBytes);

}  // namespace VL::Platform
