#pragma once
// logs/: the driver's WARN and ERROR lines, escaped, to standard error, the system log
// (SyslogSocket) and its own file (LogFile). This header: where a line goes.
//
// Where the driver's warnings and errors go, from any thread: standard error ("vldriver: WARN
// ..."), the system log (SyslogSocket) and, once toFile was called (--log FILE), the driver's
// own log file (LogFile) with a time stamp on each line. An administrator must see them: the
// service supervisor that runs the driver discards its standard error. Notes (what the driver
// did, nothing to act on) go to standard error only. Every text is escaped as it comes in
// (escape): a name a user chose (a path, a mount point) can never start or fake a line.
#include <cstdint>
#include <string>

namespace VlDriver {

class DriverLog {
public:
    // From now on lines go to `path` too; false with `error` when the file cannot be used
    // (the lines still go to standard error and the system log).
    static bool toFile(const std::string& path, std::uint64_t maxBytes, std::string& error);

    static void warn(const std::string& text);
    static void error(const std::string& text);
    static void note(const std::string& text);

    // Printable ASCII as it is; a backslash as \\, every other byte (controls, DEL, each byte of
    // a non-ASCII character) as \xhh.
    static std::string escape(const std::string& text);
};

}  // namespace VlDriver
