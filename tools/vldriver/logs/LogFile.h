#pragma once
// The driver's own log file (--log FILE), where an administrator finds its warnings: the
// service supervisor that runs the driver discards its standard error. Lines are appended to a
// regular file of root's, mode 0600, never reached through a link (the last part is opened
// with O_NOFOLLOW, and a file with a second name is refused: it could be another file's). Past
// `maxBytes` the file becomes FILE.1 (the one old copy kept, an older one replaced) and a new
// file starts. Not thread-safe: DriverLog serialises the writers.
#include <cstdint>
#include <string>

#include "Fd.h"

namespace VlDriver {

class LogFile {
public:
    LogFile(std::string path, std::uint64_t maxBytes) : _path(std::move(path)), _maxBytes(maxBytes) {}

    // False with `error` when the file cannot be used; nothing is written then.
    bool open(std::string& error);
    // Appends one whole line (with its newline), then starts a new file when the cap is reached;
    // false with `error` when the new file could not be opened (the log is off from then on).
    bool write(const std::string& line, std::string& error);
    const std::string& path() const { return _path; }

private:
    std::string _path;
    std::uint64_t _maxBytes;
    Fd _fd;
    std::uint64_t _size = 0;
};

}  // namespace VlDriver
