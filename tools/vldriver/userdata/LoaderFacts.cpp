#include "LoaderFacts.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Fd.h"

namespace VlDriver {

namespace {

// Reads the whole file, at most `limit` bytes; false on an error or past the limit.
bool readAll(const std::string& path, std::size_t limit, std::string& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > limit) return false;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

// The kernel's own copy of the vector (it never reads the process's memory): whether the image
// has no interpreter; false with `known` false when it cannot be read.
bool withoutInterpreter(std::uint32_t pid, bool& known) {
    std::string auxv;
    known = readAll("/proc/" + std::to_string(pid) + "/auxv", 4096, auxv);
    if (!known) return false;
    const std::size_t pair = 2 * sizeof(std::uint64_t);
    for (std::size_t at = 0; at + pair <= auxv.size(); at += pair) {
        std::uint64_t type = 0, value = 0;
        auxv.copy(reinterpret_cast<char*>(&type), sizeof type, at);
        auxv.copy(reinterpret_cast<char*>(&value), sizeof value, at + sizeof type);
        if (type == AT_NULL) break;
        if (type == AT_BASE) return value == 0;
    }
    return true;
}

// The length of the environment exec copied (env_end - env_start, fields 51 and 50 of the stat
// of the process's own task); 0 when unreadable.
std::size_t environmentLength(std::uint32_t pid) {
    const std::string id = std::to_string(pid);
    std::string stat;
    if (!readAll("/proc/" + id + "/task/" + id + "/stat", 4096, stat)) return 0;
    // The name (field 2) may hold any byte: the fields after it follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::uint64_t start = 0, end = 0;
    for (int index = 3; index <= 51 && fields >> field; ++index) {
        if (index == 50) start = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 51) end = std::strtoull(field.c_str(), nullptr, 10);
    }
    return end > start ? static_cast<std::size_t>(end - start) : 0;
}

bool namesForTheLoader(std::string_view entry) {
    for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="}) {
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name) return true;
    }
    return false;
}

}  // namespace

LoaderFacts::Open LoaderFacts::decide(bool noInterpreter, std::string_view environment) {
    if (noInterpreter) return Open::Loader;
    while (!environment.empty()) {
        const std::size_t end = environment.find('\0');
        if (namesForTheLoader(environment.substr(0, end))) return Open::Loader;
        if (end == std::string_view::npos) break;
        environment.remove_prefix(end + 1);
    }
    return Open::Read;
}

LoaderFacts::Open LoaderFacts::of(std::uint32_t pid) {
    bool known = false;
    const bool noInterpreter = withoutInterpreter(pid, known);
    if (!known) return Open::Unknown;
    if (noInterpreter) return Open::Loader;
    std::string environment;
    if (!readAll("/proc/" + std::to_string(pid) + "/environ", MaxEnvironmentBytes, environment)) return Open::Unknown;
    // The kernel reads only anonymous memory there: a file of the user's mapped over a part
    // of it ends the read early, and what lies beyond is not known.
    if (environment.size() < environmentLength(pid)) return Open::Unknown;
    return decide(false, environment);
}

}  // namespace VlDriver
