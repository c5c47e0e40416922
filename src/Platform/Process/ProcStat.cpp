/*
 * Loads the stat line of one process and picks a few fields out of it. read() collects the whole
 * text in a fixed buffer and hands it to parse(), which skips the command name, splits the rest at
 * blanks and converts what is needed. Both give nullopt when something is missing or malformed, so
 * a caller gets no half-filled struct. No state is kept between calls.
 */
#include "Platform/Process/ProcStat.h"

#include "Platform/File/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace VL::Platform {

namespace {

// The whole text must be one number: from_chars stops at the first foreign character, so "12x"
// fails the end-pointer test, and a value too large for Number fails through ec.
template <class Number>
bool toNumber(std::string_view text, Number& out)
{
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> ProcStat::parse(const std::string& text)
{
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(text);
    rest.remove_prefix(close + 1);

    // Fields after the name: index 0 is field 3 (state).
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    // Twenty entries are enough: index i is field i + 3, so index 19 is field 22, the last one
    // used.
    while (pos < rest.size() && fields.size() < 20) {
        while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) ++pos;
        std::size_t end = pos;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        if (end > pos) fields.push_back(rest.substr(pos, end - pos));
        pos = end;
    }
    if (fields.size() < 20) return std::nullopt;

    ProcStat stat;
    if (fields[0].size() != 1) return std::nullopt;
    stat.state = fields[0][0];
    long long ppid = 0, session = 0;
    if (!toNumber(fields[1], ppid) || !toNumber(fields[3], session)) return std::nullopt;
    stat.parentPid = static_cast<pid_t>(ppid);
    stat.sessionId = static_cast<pid_t>(session);
    // field 14 utime, 15 stime, 22 starttime
    if (!toNumber(fields[11], stat.userTicks) || !toNumber(fields[12], stat.systemTicks) ||
        !toNumber(fields[19], stat.startTicks))
        return std::nullopt;
    return stat;
}

std::optional<ProcStat> ProcStat::read(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The line is a few hundred bytes; the kernel hands it out whole in one read.
    char buffer[4096];
    std::size_t length = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
        // A full buffer cannot be told from a cut line, so it is refused. Going on would also ask
        // read for zero bytes, and its 0 would pass for the end of the file.
        if (length == sizeof buffer) return std::nullopt;
    }
    return parse(std::string(buffer, length));
}

}  // namespace VL::Platform
