/*
 * Builds the environment of a program in a user's session by adding allowed entries to an empty
 * list, not by filtering a full copy. Account values come from passwd, the VL_ entries from this
 * process, and the rest from a process of the session, where each name must be on a fixed list and
 * each value must pass a size and character test. readProcessEnvironment applies neither test, so
 * that is left to its caller.
 */
#include "Platform/Process/SessionEnvironment.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace VL::Platform {

namespace {

constexpr std::size_t kMaxEnvironRead = 1 << 20;
constexpr std::size_t kMaxValue = 4096;

const char* const kSessionNames[] = {
    "DISPLAY",       "WAYLAND_DISPLAY",  "XAUTHORITY", "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE", "LANG",
};

bool wellFormedName(const std::string& name)
{
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // A digit may not come first: A1 is accepted, 1A is not.
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

bool sessionName(const std::string& name)
{
    if (!wellFormedName(name)) return false;
    // Something must follow the prefix: LC_TIME is accepted, LC_ alone is not.
    if (name.rfind("LC_", 0) == 0 && name.size() > 3) return true;
    for (const char* n : kSessionNames)
        if (name == n) return true;
    return false;
}

bool cleanValue(const std::string& value)
{
    if (value.size() > kMaxValue) return false;
    // The unsigned type matters: the bytes of non-ASCII UTF-8 text are 0x80 and above, and as a
    // negative signed char they would fail the test for control characters.
    for (const unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::map<std::string, std::string> readProcessEnvironment(pid_t pid)
{
    std::map<std::string, std::string> result;
    if (pid <= 0) return result;
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result;
    std::string data;
    char buffer[16384];
    while (data.size() < kMaxEnvironRead) {
        // The request shrinks near the limit, so data cannot grow past kMaxEnvironRead.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kMaxEnvironRead - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        // An entry cut by the read limit is not taken.
        if (end == std::string::npos) break;
        const std::string entry = data.substr(start, end - start);
        start = end + 1;
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        result.emplace(entry.substr(0, eq), entry.substr(eq + 1));   // the first one wins, as getenv
    }
    return result;
}

std::optional<std::vector<std::string>> sessionEnvironment(uid_t uid, pid_t sourcePid)
{
    passwd pw{};
    passwd* found = nullptr;
    // The strings that pw refers to are stored in this buffer, so it must live until they have
    // been copied below.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    std::vector<std::string> env;
    env.push_back(std::string("HOME=") + (pw.pw_dir ? pw.pw_dir : ""));
    env.push_back(std::string("USER=") + pw.pw_name);
    env.push_back(std::string("LOGNAME=") + pw.pw_name);
    env.push_back(std::string("SHELL=") + (pw.pw_shell ? pw.pw_shell : ""));
    env.push_back(std::string("PATH=") + kSessionPath);
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "VL_", 3) == 0 && std::strchr(*e, '=') != nullptr) env.emplace_back(*e);
    }
    // None of the names accepted here is one set above, so the user's process cannot replace PATH,
    // HOME or a VL_ entry.
    for (const auto& [name, value] : readProcessEnvironment(sourcePid)) {
        if (sessionName(name) && cleanValue(value)) env.push_back(name + "=" + value);
    }
    return env;
}

}  // namespace VL::Platform
