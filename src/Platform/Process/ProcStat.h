#pragma once
// The fields of /proc/<pid>/stat this system uses. The command name in
// parentheses may itself hold ')' and spaces, so fields are parsed after
// the last ')'.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace VL::Platform {

struct ProcStat {
    char state = '?';
    pid_t parentPid = 0;
    pid_t sessionId = 0;
    std::uint64_t userTicks = 0;     // utime
    std::uint64_t systemTicks = 0;   // stime
    std::uint64_t startTicks = 0;    // starttime, clock ticks after boot

    static std::optional<ProcStat> read(pid_t pid);
    static std::optional<ProcStat> parse(const std::string& text);
};

}  // namespace VL::Platform
