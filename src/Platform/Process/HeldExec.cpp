#include "Platform/Process/HeldExec.h"

#include <dirent.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "Platform/File/ReadConfigFile.h"

namespace VL::Platform {

namespace {

// A syscall line is about 150 characters; anything longer is not one.
constexpr std::size_t MaxSyscallLineBytes = 512;
// Below this a stack belongs to a 32-bit process (or to a 64-bit thread on a stack we do not
// trust to tell us the convention).
constexpr std::uint64_t LowStackLimit = std::uint64_t{1} << 32;

#if defined(__x86_64__)
constexpr bool NativeArchitecture = true;
constexpr long ExecveNumber = 59;
constexpr long ExecveatNumber = 322;
constexpr long X32CallBit = 0x40000000;
#elif defined(__aarch64__)
constexpr bool NativeArchitecture = true;
constexpr long ExecveNumber = 221;
constexpr long ExecveatNumber = 281;
constexpr long X32CallBit = 0;
#else
constexpr bool NativeArchitecture = false;
constexpr long ExecveNumber = -1;
constexpr long ExecveatNumber = -1;
constexpr long X32CallBit = 0;
#endif

// What one thread's line says: not in an exec, in one (with the call's registers), or unknown.
struct ThreadExec {
    ExecState state = ExecState::Unknown;
    bool at = false;  // execveat: the arguments sit one register later
    std::array<std::uint64_t, 6> registers{};
    std::uint64_t stack = 0;
};

ThreadExec classify(const SyscallLine& line)
{
    if (line.kind != SyscallLine::Kind::InCall) return {ExecState::NotInExec, false, {}, 0};
    if (line.stack < LowStackLimit || (X32CallBit != 0 && (line.number & X32CallBit) != 0)) return {};
    if (line.number == ExecveNumber) return {ExecState::InExec, false, line.arguments, line.stack};
    if (line.number == ExecveatNumber) return {ExecState::InExec, true, line.arguments, line.stack};
    return {ExecState::NotInExec, false, {}, 0};
}

ThreadExec readThread(pid_t pid, const std::string& tid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + tid + "/syscall";
    const auto text = readConfigFile(path, MaxSyscallLineBytes, FileTrust::AnyOwner);
    if (!text) return {};
    const auto line = parseSyscallLine(*text);
    if (!line) return {};
    return classify(*line);
}

std::vector<std::string> threadIds(pid_t pid)
{
    std::vector<std::string> ids;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return ids;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ids.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return ids;
}

bool threadExists(pid_t pid, const std::string& tid)
{
    return ::access(("/proc/" + std::to_string(pid) + "/task/" + tid).c_str(), F_OK) == 0;
}

// The other process's memory, a page at a time, the last few pages kept: a pointer array lies
// on one page and its strings on others, read by turns.
class RemotePages {
public:
    explicit RemotePages(pid_t pid) : _pid(pid), _pageSize(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {}

    // Copies up to `count` bytes at `address` that lie within one page; the number copied, 0
    // when the page cannot be read.
    std::size_t read(std::uint64_t address, void* out, std::size_t count)
    {
        const std::uint64_t page = address - address % _pageSize;
        const Page* held = find(page);
        if (!held) held = load(page);
        if (!held) return 0;
        const std::size_t offset = static_cast<std::size_t>(address - page);
        const std::size_t n = std::min(count, held->bytes.size() - offset);
        std::memcpy(out, held->bytes.data() + offset, n);
        return n;
    }

    // The NUL-terminated string at `address`, within `limit` bytes with its NUL; nullopt when
    // it ends on a page that cannot be read or runs past the limit.
    std::optional<std::string> readString(std::uint64_t address, std::size_t limit)
    {
        std::string text;
        char chunk[256];
        while (text.size() < limit) {
            const std::size_t got = read(address, chunk, std::min(sizeof chunk, limit - text.size()));
            if (got == 0) return std::nullopt;
            if (const void* end = std::memchr(chunk, '\0', got)) {
                text.append(chunk, static_cast<const char*>(end) - chunk);
                return text;
            }
            text.append(chunk, got);
            address += got;
        }
        return std::nullopt;
    }

private:
    struct Page {
        std::uint64_t address = 0;
        bool valid = false;
        std::vector<char> bytes;
    };
    // Enough for an array, its strings and a page each of both crossing a page end.
    static constexpr std::size_t Kept = 8;

    const Page* find(std::uint64_t page) const
    {
        for (const Page& held : _pages) {
            if (held.valid && held.address == page) return &held;
        }
        return nullptr;
    }

    const Page* load(std::uint64_t page)
    {
        if (_pages.size() < Kept) _pages.emplace_back();
        Page& slot = _pages[_next++ % _pages.size()];
        slot.valid = false;
        slot.bytes.resize(_pageSize);
        iovec local{slot.bytes.data(), slot.bytes.size()};
        iovec remote{reinterpret_cast<void*>(page), slot.bytes.size()};
        ssize_t n = -1;
        do {
            n = ::process_vm_readv(_pid, &local, 1, &remote, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(_pageSize)) return nullptr;
        slot.address = page;
        slot.valid = true;
        return &slot;
    }

    pid_t _pid;
    std::uint64_t _pageSize;
    std::vector<Page> _pages;
    std::size_t _next = 0;
};

// Whether the string at `address` begins with one of `prefixes` (each "NAME="): only that
// much of it is read.
bool startsWithAny(RemotePages& memory, std::uint64_t address, const std::vector<std::string>& prefixes, bool& whole)
{
    std::size_t longest = 0;
    for (const auto& prefix : prefixes) longest = std::max(longest, prefix.size());
    std::string head;
    char chunk[64];
    while (head.size() < longest) {
        const std::size_t got = memory.read(address + head.size(), chunk, std::min(sizeof chunk, longest - head.size()));
        if (got == 0) {
            whole = false;
            break;
        }
        const void* end = std::memchr(chunk, '\0', got);
        head.append(chunk, end ? static_cast<const char*>(end) - chunk : got);
        if (end) break;
    }
    for (const auto& prefix : prefixes) {
        if (head.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// The strings of a NULL-ended pointer array such as argv or envp; with `prefixes`, only those
// that begin with one of them. nullopt when not even the first pointer could be read; `whole`
// false when the array or a string ended on a page that could not be read, or on the budget.
std::optional<std::vector<std::string>> readStrings(RemotePages& memory, std::uint64_t array, std::size_t budget,
                                                     bool& whole, const std::vector<std::string>& prefixes = {})
{
    std::vector<std::string> strings;
    // execve takes a null array as an empty one.
    if (array == 0) return strings;
    bool any = false;
    bool ended = false;
    for (std::uint64_t at = array; budget >= sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
        std::uint64_t pointer = 0;
        // The array is aligned as the caller laid it out; a pointer split over two pages is read in two parts.
        std::size_t got = memory.read(at, &pointer, sizeof pointer);
        if (got != 0 && got < sizeof pointer)
            got += memory.read(at + got, reinterpret_cast<char*>(&pointer) + got, sizeof pointer - got);
        if (got != sizeof pointer) break;
        any = true;
        if (pointer == 0) {
            ended = true;
            break;
        }
        budget -= sizeof pointer;
        if (!prefixes.empty() && !startsWithAny(memory, pointer, prefixes, whole)) continue;
        auto text = memory.readString(pointer, std::min(MaxExecArgumentLength, budget));
        if (!text) break;
        budget -= text->size() + 1;
        strings.push_back(std::move(*text));
    }
    if (!ended) whole = false;
    if (!any) return std::nullopt;
    return strings;
}

bool parseNumber(std::string_view word, long& value)
{
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

bool parseHex(std::string_view word, std::uint64_t& value)
{
    if (word.size() < 3 || word[0] != '0' || word[1] != 'x') return false;
    const auto [end, error] = std::from_chars(word.data() + 2, word.data() + word.size(), value, 16);
    return error == std::errc() && end == word.data() + word.size();
}

std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \n", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
        result.push_back(text.substr(start, end - start));
        at = end;
    }
    return result;
}

}  // namespace

std::optional<SyscallLine> parseSyscallLine(std::string_view text)
{
    const auto parts = words(text);
    SyscallLine line;
    if (parts.size() == 1 && parts[0] == "running") return line;
    std::uint64_t pc = 0;
    if (parts.size() == 3 && parts[0] == "-1") {
        if (!parseHex(parts[1], line.stack) || !parseHex(parts[2], pc)) return std::nullopt;
        line.kind = SyscallLine::Kind::UserSpace;
        return line;
    }
    if (parts.size() != 9 || !parseNumber(parts[0], line.number) || line.number < 0) return std::nullopt;
    for (std::size_t i = 0; i < line.arguments.size(); ++i)
        if (!parseHex(parts[1 + i], line.arguments[i])) return std::nullopt;
    if (!parseHex(parts[7], line.stack) || !parseHex(parts[8], pc)) return std::nullopt;
    line.kind = SyscallLine::Kind::InCall;
    return line;
}

HeldExec readHeldExec(pid_t pid, const HeldExecQuery& query)
{
    HeldExec result;
    if (!NativeArchitecture || pid <= 0) return result;
    // The main thread first: an exec from another thread is rare.
    std::string thread = std::to_string(pid);
    ThreadExec found = readThread(pid, thread);
    if (found.state == ExecState::Unknown) return result;
    if (found.state != ExecState::InExec) {
        for (const std::string& tid : threadIds(pid)) {
            if (tid == std::to_string(pid)) continue;
            const ThreadExec other = readThread(pid, tid);
            // A thread that ended meanwhile is no longer there to tell.
            if (other.state == ExecState::Unknown && !threadExists(pid, tid)) continue;
            if (other.state != ExecState::NotInExec) {
                found = other;
                thread = tid;
                break;
            }
        }
    }
    result.state = found.state;
    if (found.state != ExecState::InExec) return result;
    // execve(path, argv, envp); execveat(dirfd, path, argv, envp, flags).
    const std::size_t shift = found.at ? 1 : 0;
    result.call = std::hash<std::string>()(thread);
    for (std::uint64_t value : found.registers) result.call = result.call * 0x100000001b3ull ^ value;
    result.call = result.call * 0x100000001b3ull ^ found.stack;
    RemotePages memory(pid);
    if (query.arguments) result.arguments = readStrings(memory, found.registers[1 + shift], query.budget, result.complete);
    if (query.environment) {
        std::vector<std::string> prefixes;
        for (const auto& name : query.environmentNames) prefixes.push_back(name + "=");
        result.environment = readStrings(memory, found.registers[2 + shift], query.budget, result.complete, prefixes);
    }
    if (query.program) {
        if (found.at) {
            // Descriptors and flags are ints: the upper half of the register is not theirs.
            result.directoryFd = static_cast<int>(static_cast<std::uint32_t>(found.registers[0]));
            result.flags = static_cast<int>(static_cast<std::uint32_t>(found.registers[4]));
        }
        // The kernel takes at most PATH_MAX bytes of a path, its end included.
        result.path = memory.readString(found.registers[shift], PATH_MAX);
    }
    return result;
}

}  // namespace VL::Platform
