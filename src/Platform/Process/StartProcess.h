#pragma once
// The one routine that starts a program of the system: the tray program as its user, the
// programs a tray program asks for (as that user), the scanner and the add-on utility (as the
// service). Everything is prepared before fork (argument and environment arrays, descriptor
// map, groups), so the child runs only async-signal-safe calls:
//   reset signal handlers and mask, setsid, the descriptor map by dup2 (0-2 are /dev/null
//   unless the map names them; no other descriptor survives exec), then with an identity
//   setgroups, setresgid, setresuid; PR_SET_NO_NEW_PRIVS; chdir; wait at the gate; execve.
// The command line is split by the Windows rules (splitCommandLine, CommandLine.h) and run
// directly, never through a shell; its first argument is the program's path.
// "Created suspended" is the gate: the child waits in a socket read until resume(); closing the
// gate without resuming ends it before it runs anything of the program.
// Kept from Windows: start suspended, resume, the process handle (a pidfd), kill.
// Not kept: the exit code passed to a kill (SIGKILL).
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Process/ProcessHandle.h"

namespace VL::Platform {

struct StartIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;   // the account's supplementary groups
};

struct StartRequest {
    std::wstring commandLine;                      // Windows rules; argv[0] is the program
    std::optional<StartIdentity> identity;         // none: the caller's own identity
    std::vector<std::string> environment;          // "NAME=value", complete (nothing inherited)
    // (number in the child, our descriptor); our descriptor stays ours. Numbers 0-2 that are
    // not named get /dev/null.
    std::vector<std::pair<int, int>> descriptors;
    std::string workingDirectory;                  // empty: "/"
};

class StartedProcess {
public:
    ~StartedProcess();   // never blocks: see below
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    pid_t pid() const;
    // The child's pidfd with its pid; shared with the reaper, valid after the child ended.
    const std::shared_ptr<ProcessHandle>& handle() const { return _handle; }

    // Opens the gate and waits until the child has exec'd the program (true) or reports a
    // failed step (false, `failure` names it: "start check point: execve (errno 2)").
    bool resume(std::string& failure);
    // SIGKILL (at the gate or running) and reap; idempotent.
    void kill();
    // Waits up to timeoutMs (< 0: without limit) for the end and reaps it: the wait status
    // (as waitpid gives it), nullopt while it still runs.
    std::optional<int> waitExit(int timeoutMs);

private:
    friend std::unique_ptr<StartedProcess> startProcess(const StartRequest&, std::string&);
    StartedProcess(std::shared_ptr<ProcessHandle> handle, int gateFd, int statusFd);

    std::shared_ptr<ProcessHandle> _handle;
    int _gateFd;     // our end of the gate, -1 once opened or closed
    int _statusFd;   // read end of the child's failure reports
    bool _reaped = false;
    std::optional<int> _status;   // the wait status once reaped
};

// Starts the child and returns once it waits at the gate; nullptr with `failure` naming the
// step that failed ("start check point: setresuid (errno 1)"), the child already reaped.
// Destroying a StartedProcess that is still at the gate kills it; a running child is handed
// to the reaper, which collects its exit when it ends (no zombies, nothing waits).
std::unique_ptr<StartedProcess> startProcess(const StartRequest& startRequest, std::string& failure);

// Reaps a child of ours whose pidfd we hold, when it ends (any thread; the reaper's thread
// starts on first use).
void reapWhenDone(std::shared_ptr<ProcessHandle> child);

}  // namespace VL::Platform
