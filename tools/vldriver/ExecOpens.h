#pragma once
// The program starts a permission group just held, by process and file: the kernel asks for the
// exec, then for the open of the same file by the same process, which needs no second verdict.
// Bounded: entries older than ExecOpenLife go once half the room is used, all past MaxExecOpens.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>

namespace VlDriver {

class ExecOpens {
public:
    void held(std::uint32_t pid, dev_t device, std::uint64_t inode);
    // Whether this open follows a start held before (that start's entry is used up).
    bool follows(std::uint32_t pid, dev_t device, std::uint64_t inode);

private:
    static constexpr std::chrono::seconds ExecOpenLife{30};
    static constexpr std::size_t MaxExecOpens = 4096;

    std::map<std::tuple<std::uint32_t, dev_t, std::uint64_t>, std::chrono::steady_clock::time_point> _opens;
};

}  // namespace VlDriver
