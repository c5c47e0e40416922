#pragma once
// What /proc tells about a running process: image path, command line,
// times, parent. Every function works on a pid; a caller holding a
// ProcessHandle checks isAlive() afterwards when pid reuse matters.

#include "Platform/Process/ProcStat.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform {

class ProcessFacts {
public:
    // /proc/<pid>/exe with a trailing " (deleted)" removed: the path to show and report. It may
    // name another file by now (or none); the image itself is opened with openProcessImage
    // (Platform/File/UntrustedOpen.h), never by this path.
    static std::optional<std::filesystem::path> imagePath(pid_t pid);
    // True when the kernel refuses us the image link of pid (EACCES or EPERM): the process holds
    // rights ours lack, as a container's first process may. Its image is then no fault to report.
    static bool imageRefused(pid_t pid);
    // What an open descriptor of this process refers to (/proc/self/fd/<fd>),
    // " (deleted)" removed; nullopt for anything but a file-system path.
    static std::optional<std::filesystem::path> descriptorPath(int fd);
    // The arguments of /proc/<pid>/cmdline as one command line: separated by
    // blanks, an argument with a blank, a tab or a quote (or an empty one) in
    // double quotes with inner quotes escaped by a backslash. nullopt when the
    // file cannot be read; kernel threads give an empty text.
    static std::optional<std::wstring> commandLine(pid_t pid);
    static std::wstring joinArguments(const std::vector<std::string>& arguments);

    // Start time as Unix seconds (boot time plus the start ticks); nullopt when unknown.
    static std::optional<std::int64_t> startTimeUnixSeconds(pid_t pid);
    // The same from start ticks already read (ProcStat::startTicks, ProcessHandle::startTime).
    static std::optional<std::int64_t> startTimeOfTicks(std::uint64_t startTicks);
    // Read once per process (a process lives within one boot); a failed read is tried again.
    static std::optional<std::int64_t> bootTimeUnixSeconds();
    static std::optional<pid_t> parentPid(pid_t pid);

    // Every pid in /proc, ascending.
    static std::vector<pid_t> listProcessIds();
};

}  // namespace VL::Platform
