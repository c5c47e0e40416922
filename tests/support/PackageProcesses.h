#pragma once
// Real processes of store packages for tests, as root.
// - SandboxProcess: a process in a mount namespace of its own, as a Flatpak application runs:
//   its root is a fresh tmpfs entered with pivot_root (as bubblewrap enters it), holding the
//   host's /usr (and the top-level links or folders of the loader and libraries), the given
//   /.flatpak-info and, at /app, a bind mount of a deployment's "files" folder.
// - onPrivateMountThread: runs work on a thread of its own mount namespace after mounting a
//   tmpfs at each given folder, as snapd mounts a Snap's revision; processes started there
//   see the mounts, and everything mounted ends with the thread and its processes.
#include "support/TempDir.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace VL::Test {

// What stands at the sandbox's /.flatpak-info.
struct SandboxInfo {
    enum class Kind { File, Fifo, Link, Missing };
    Kind kind = Kind::File;
    std::string text;  // the file's content, or the link's target
};

class SandboxProcess {
public:
    // Runs /app/<program> with `arguments`, `files` bound at /app. On failure pid() is -1 and
    // error() says which step failed.
    SandboxProcess(const std::filesystem::path& files, const SandboxInfo& info, const std::string& program,
                   const std::vector<std::string>& arguments);
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    pid_t pid() const { return _pid; }
    const std::string& error() const { return _error; }

private:
    TempDir _dir;  // holds the folder the sandbox's root is mounted on
    pid_t _pid = -1;
    std::string _error;
};

// Empty when the work ran; otherwise why the namespace or a mount could not be had.
std::string onPrivateMountThread(const std::vector<std::filesystem::path>& tmpfsAt, const std::function<void()>& work);

}  // namespace VL::Test
