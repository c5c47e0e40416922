#pragma once
// Whether a process's open of a file on a user's FUSE mount is its loader's, told only by facts
// the kernel fixed when it made the process's image: the saved auxiliary vector (an image
// started without an interpreter: the loader started directly, `ld.so ./program`, or a static
// program) and the environment the kernel copied onto the new stack (LD_PRELOAD, LD_AUDIT or
// LD_LIBRARY_PATH named there makes the loader open files of the user's choice).
//
// Sound while the loader runs: exec gave the process a memory of its own (other threads are
// gone, nothing that shared the old memory shares the new one) and none of its code ran yet.
// Only a writer into another process's memory (ptrace, /proc/<pid>/mem, process_vm_writev by the
// same user) could change the environment between the loader's read and this one, and such a
// writer runs its own code in any allowed program anyway. Once the program's own code runs, an
// open (dlopen, a library it maps itself) is told from a read by nothing: a documented limit.
//
// The kernel reads the environment only where it is anonymous memory: a file the process mapped
// over a part of it ends the read there, and an environment read short is not known.
//
// Reads the process's memory, which its user can make wait: called on that user's lane only.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace VlDriver {

class LoaderFacts {
public:
    enum class Open {
        Read,     // nothing makes its loader open files of the user's choice
        Loader,   // judged as a module of the process
        Unknown,  // a fact could not be read: judged too
    };

    // An environment past this size is not searched whole: Unknown.
    static constexpr std::size_t MaxEnvironmentBytes = 8u << 20;

    static Open of(std::uint32_t pid);

    // The decision for facts already read (auxv's AT_BASE, the NUL-separated environment).
    static Open decide(bool withoutInterpreter, std::string_view environment);
};

}  // namespace VlDriver
