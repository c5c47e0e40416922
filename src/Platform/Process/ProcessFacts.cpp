/*
 * Answers questions about processes from /proc. File links go through one shared helper that
 * cleans up the target, and start times are made by adding the start ticks from ProcStat to the
 * boot time. Only the boot time and the tick rate are kept between calls; the rest is read afresh,
 * so two answers about one pid may come from different moments. A process that ends midway shows
 * up as a missing value, not as an exception.
 */
#include "Platform/Process/ProcessFacts.h"

#include "Platform/Text/Utf.h"

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

namespace VL::Platform {

namespace {

std::string procPath(pid_t pid, const char* leaf)
{
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

bool readWhole(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return !in.bad();
}

// The target of a /proc link naming a file, " (deleted)" removed.
std::optional<std::filesystem::path> linkTarget(const std::string& link)
{
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target silently and adds no terminator, so a result that fills the
        // buffer counts as cut and is read again with four times the room: 4096, 16384, 65536,
        // then 262144 bytes.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string target(buffer.data(), static_cast<std::size_t>(n));
            static const std::string deleted = " (deleted)";
            if (target.size() > deleted.size() &&
                target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
                target.resize(target.size() - deleted.size());
            // Links to pipes and sockets read like "pipe:[123]", without a leading slash, and are
            // dropped here because they name no file.
            if (target.empty() || target[0] != '/') return std::nullopt;
            return std::filesystem::path(target);
        }
        buffer.resize(buffer.size() * 4);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> ProcessFacts::imagePath(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    return linkTarget(procPath(pid, "exe"));
}

bool ProcessFacts::imageRefused(pid_t pid)
{
    if (pid <= 0) return false;
    // One byte is enough: a longer target is cut to fit, and only success or the errno counts.
    char target[1];
    if (::readlink(procPath(pid, "exe").c_str(), target, sizeof target) >= 0) return false;
    return errno == EACCES || errno == EPERM;
}

std::optional<std::filesystem::path> ProcessFacts::descriptorPath(int fd)
{
    if (fd < 0) return std::nullopt;
    return linkTarget("/proc/self/fd/" + std::to_string(fd));
}

std::wstring ProcessFacts::joinArguments(const std::vector<std::string>& arguments)
{
    std::wstring line;
    for (const auto& argument : arguments) {
        // An empty argument still adds its two quotes, so the line is empty only before the first
        // argument. For example a, b c and an empty argument give a "b c" "".
        if (!line.empty()) line.push_back(L' ');
        const std::wstring wide = Text::fromUtf8(argument);
        const bool quote = wide.empty() || wide.find_first_of(L" \t\"") != std::wstring::npos;
        if (!quote) {
            line += wide;
            continue;
        }
        line.push_back(L'"');
        for (wchar_t c : wide) {
            if (c == L'"') line.push_back(L'\\');
            line.push_back(c);
        }
        line.push_back(L'"');
    }
    return line;
}

std::optional<std::wstring> ProcessFacts::commandLine(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    std::string raw;
    if (!readWhole(procPath(pid, "cmdline"), raw)) return std::nullopt;
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // Each argument ends with a NUL, so "ls\0-l\0" gives two entries and no empty third one. A
    // last piece without a NUL runs to the end of the text.
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        arguments.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return joinArguments(arguments);
}

std::optional<std::int64_t> ProcessFacts::bootTimeUnixSeconds()
{
    // 0 stands for "not read yet": no boot was at the epoch.
    static std::atomic<std::int64_t> cached{0};
    // Threads that get here together may each read the file and store what they found. Relaxed
    // order is enough, since no other data is published through this value.
    if (const std::int64_t known = cached.load(std::memory_order_relaxed); known != 0) return known;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("btime ", 0) == 0) {
            try {
                const std::int64_t boot = std::stoll(line.substr(6));
                if (boot != 0) cached.store(boot, std::memory_order_relaxed);
                return boot;
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> ProcessFacts::startTimeUnixSeconds(pid_t pid)
{
    const auto stat = ProcStat::read(pid);
    if (!stat) return std::nullopt;
    return startTimeOfTicks(stat->startTicks);
}

std::optional<std::int64_t> ProcessFacts::startTimeOfTicks(std::uint64_t startTicks)
{
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    const auto boot = bootTimeUnixSeconds();
    if (!boot || ticks <= 0) return std::nullopt;
    // The division drops the part of a second: at 100 ticks per second, 12345 start ticks add 123
    // to the boot time.
    return *boot + static_cast<std::int64_t>(startTicks / static_cast<std::uint64_t>(ticks));
}

std::optional<pid_t> ProcessFacts::parentPid(pid_t pid)
{
    const auto stat = ProcStat::read(pid);
    if (!stat) return std::nullopt;
    return stat->parentPid;
}

std::vector<pid_t> ProcessFacts::listProcessIds()
{
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (*name == '\0') continue;
        long value = 0;
        bool digits = true;
        for (const char* p = name; *p; ++p) {
            if (*p < '0' || *p > '9') { digits = false; break; }
            value = value * 10 + (*p - '0');
            // Testing after each digit keeps the value within a 32-bit pid_t, and a name with too
            // many digits is dropped instead of being wrapped into some other pid.
            if (value > 0x7FFFFFFF) { digits = false; break; }
        }
        if (digits && value > 0) pids.push_back(static_cast<pid_t>(value));
    }
    ::closedir(dir);
    // readdir promises no order, so the ascending list is made here.
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace VL::Platform
