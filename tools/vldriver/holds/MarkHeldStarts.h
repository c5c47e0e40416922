#pragma once
// The program starts that the marks held, per process, until the process connector reports
// that the process's exec completed: a start the marks held is not judged again after the
// fact. An exec names several files (a script and its interpreter, a program and its loader),
// so every held file of the process counts. Shared by the permission readers (record) and the
// after-the-fact check (completed).
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VlDriver {

class MarkHeldStarts {
public:
    void record(std::uint32_t pid, dev_t device, ino_t inode);
    // The exec of `pid` completed with the image (device, inode): whether the marks held it.
    // The process's records are forgotten either way.
    bool completed(std::uint32_t pid, dev_t device, ino_t inode);

private:
    // Execs that failed after their hold leave records behind: past this many processes the
    // table starts again (a start is then judged twice, never not at all).
    static constexpr std::size_t MaxProcesses = 65536;
    static constexpr std::size_t MaxFilesPerProcess = 16;

    std::mutex _mutex;
    std::unordered_map<std::uint32_t, std::vector<std::pair<dev_t, ino_t>>> _held;
};

}  // namespace VlDriver
