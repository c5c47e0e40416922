#pragma once
// The arguments of a program start that is still held inside execve. While an exec waits for
// its permission, /proc/<pid>/cmdline still shows the image being replaced; the blocked call's
// own registers, read from /proc/<pid>/task/<tid>/syscall, point at the new program's argv,
// which lies in the old image's memory, intact until the exec goes through. The pointer array
// and the strings are read with process_vm_readv one page at a time, bounded as the kernel
// bounds what one exec may take: a page that cannot be read ends the read.
//
// Only the native 64-bit calling convention of x86-64 and aarch64 is read. A thread on a
// 32-bit or x32 convention, or any other architecture, makes the answer Unknown: its call
// numbers mean other calls, so nothing is guessed from them.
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

struct HeldExec {
    ExecState state = ExecState::Unknown;
    // With InExec: the new program's arguments; nullopt when not even the first could be read.
    std::optional<std::vector<std::string>> arguments;
};

// What the kernel's limits allow one exec: argument strings and their pointers together within
// ARG_MAX as it stands with the usual 8 MiB stack, each string within MAX_ARG_STRLEN.
inline constexpr std::size_t MaxExecArgumentBytes = 2 * 1024 * 1024;
inline constexpr std::size_t MaxExecArgumentLength = 32 * 4096;

HeldExec readHeldExec(pid_t pid);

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
