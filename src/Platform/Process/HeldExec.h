#pragma once
// The arguments, environment and program path of a program start that is still held inside
// execve. While an exec waits for its permission, /proc/<pid>/cmdline and /proc/<pid>/environ
// still show the image being replaced; the blocked call's own registers, read from
// /proc/<pid>/task/<tid>/syscall, point at the new program's path, argv and envp, which lie in
// the old image's memory, intact until the exec goes through. The pointer arrays and the
// strings are read with process_vm_readv one page at a time, bounded as the kernel bounds what
// one exec may take: a page that cannot be read ends the read. A page mapped from a file whose
// reads never return (a user's own FUSE daemon) makes the read wait with it, in the kernel,
// where nothing can cut it short: callers that others wait for read this on a thread of the
// process's user (the service's UserLanes), with a deadline.
//
// Only the native 64-bit calling convention of x86-64 and aarch64 is read. A thread on a
// 32-bit or x32 convention, or any other architecture, makes the answer Unknown: its call
// numbers mean other calls, so nothing is guessed from them.
#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VL::Platform {

enum class ExecState {
    InExec,     // a thread of the process is blocked in execve or execveat
    NotInExec,  // none is: the process runs its own image and /proc/<pid>/cmdline is its own
    Unknown,    // gone, not readable, or a calling convention that is not read here
};

// What the kernel's limits allow one exec: argument strings and their pointers together within
// ARG_MAX as it stands with the usual 8 MiB stack, each string within MAX_ARG_STRLEN.
inline constexpr std::size_t MaxExecArgumentBytes = 2 * 1024 * 1024;
inline constexpr std::size_t MaxExecArgumentLength = 32 * 4096;
// What the kernel lets any exec take, whatever the stack limit: three quarters of 8 MiB. A read
// with this budget reaches every string of an exec that can succeed.
inline constexpr std::size_t MaxExecStackBytes = 6 * 1024 * 1024;

// What to read besides the state: each part costs reads of the other process's memory.
struct HeldExecQuery {
    bool arguments = true;
    bool environment = false;
    // With `environment`: only the entries of these names (their "NAME=value" strings); all
    // entries when empty.
    std::vector<std::string> environmentNames{};
    // The path the call names, its directory descriptor and flags.
    bool program = false;
    // Bytes of pointers and strings read per array, at most.
    std::size_t budget = MaxExecArgumentBytes;
};

struct HeldExec {
    ExecState state = ExecState::Unknown;
    // With InExec: the new program's arguments; nullopt when not even the first could be read.
    std::optional<std::vector<std::string>> arguments;
    // With InExec: the new program's environment ("NAME=value" as the caller passed it, in its
    // order); nullopt when not even the first pointer could be read.
    std::optional<std::vector<std::string>> environment;
    // With InExec: false when a page of the arguments or environment asked for could not be
    // read (or the budget ran out), so strings past it are not known. The kernel copied them
    // already: a page that fails now was unmapped or made to fail by the process itself.
    bool complete = true;
    // With InExec: the path execve or execveat was given (nullopt when unreadable), relative to
    // `directoryFd` (a descriptor number of the process; AT_FDCWD for execve) unless absolute;
    // `flags` are execveat's (AT_EMPTY_PATH: the descriptor itself is the program).
    std::optional<std::string> path;
    int directoryFd = AT_FDCWD;
    int flags = 0;
    // With InExec: the same for every read while one call is held, and (but for chance) another
    // for any other call: its thread, registers and stack pointer folded.
    std::uint64_t call = 0;
};

HeldExec readHeldExec(pid_t pid, const HeldExecQuery& query = {});

// One line of a thread's syscall file: "running", "-1 sp pc" (in user space) or the call
// number with its six argument registers, sp and pc.
struct SyscallLine {
    enum class Kind { Running, UserSpace, InCall };
    Kind kind = Kind::Running;
    long number = -1;
    std::array<std::uint64_t, 6> arguments{};
    std::uint64_t stack = 0;
};
std::optional<SyscallLine> parseSyscallLine(std::string_view text);

}  // namespace VL::Platform
