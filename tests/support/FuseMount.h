#pragma once
// A FUSE file system of the tests' own, for the tests of what a user's (or root's) FUSE daemon
// can do to the agent (root only). Root opens /dev/fuse, mounts it on a fresh folder below /tmp
// with fd=N,rootmode=40000,user_id=<uid>,group_id=<gid>[,allow_other] (type "fuse.vltest") and
// hands the descriptor to the daemon (support/fuse/vl_fuse_daemon), which runs as the owner
// given (an unprivileged TestAccount; root when none). /dev/fuse itself is never changed.
//
// It serves one flat folder of read-only files, owned by the owner. What a test can make of it:
//   - a program file: a copy of a small program (with a marker: FixtureEvaluation::markedCopy's
//     bytes, or a marker in the file's name);
//   - reads (or opens, or getattrs) that never return until release(): a stalled daemon;
//   - the kernel's own permission checks (default_permissions): each access by a process the
//     mount admits asks the daemon for the attributes first (and a held getattr stalls it);
//   - bytes that differ per reader: root's reads get `rootContent`, everyone else's `content`.
// Every request the daemon got is kept (requests()), with the thread and the process that caused
// it, so a test can tell that some process never read a file. The daemon is ended by its pid and
// the folder unmounted (lazily) when the object goes.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace VL::Test {

class TestAccount;

class FuseMount {
public:
    enum class Hold { Nothing, Reads, Opens, Getattrs };

    struct File {
        std::string name;
        std::string content;
        std::optional<std::string> rootContent;  // root's reads get this instead
        mode_t mode = 0755;
    };

    struct Options {
        std::vector<File> files;
        const TestAccount* owner = nullptr;  // nullptr: root's own mount (user_id=0)
        bool allowOther = true;
        Hold hold = Hold::Nothing;
        bool defaultPermissions = false;
    };

    // One request the daemon got: "READ", "OPEN", "GETATTR", "LOOKUP", "FLUSH", ...
    struct Request {
        std::string op;
        std::string file;  // the file's name, "/" for the folder, "-" for none
        pid_t thread = 0;
        pid_t process = 0;  // 0 when it had ended by then
        uid_t uid = 0;
    };

    // The mounted file system, its daemon serving; nullptr with `why` when FUSE cannot be had
    // here (not root, no /dev/fuse, the mount refused).
    static std::unique_ptr<FuseMount> mount(const Options& options, std::string& why);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    const std::filesystem::path& folder() const { return _folder; }
    std::filesystem::path path(const std::string& name) const { return _folder / name; }
    pid_t daemonPid() const { return _daemon; }

    // Answers what is held and holds nothing from now on.
    void release();
    std::vector<Request> requests() const;
    // The requests that the process `pid` (any of its threads) caused.
    std::vector<Request> requestsOf(pid_t pid) const;

private:
    FuseMount() = default;
    void readLines();

    std::filesystem::path _folder;
    bool _mounted = false;
    pid_t _daemon = -1;
    int _control = -1;  // the daemon's standard input
    int _lines = -1;    // its standard output
    std::thread _reader;
    mutable std::mutex _mutex;
    std::vector<Request> _requests;
};

}  // namespace VL::Test
