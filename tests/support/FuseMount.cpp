/*
 * Mounts a FUSE file system for a test and runs a separate daemon process that serves it. mount()
 * makes the folder, mounts it on a /dev/fuse descriptor, and forks the daemon, which inherits that
 * descriptor and the files' contents as memfds. Two pipes join the sides: commands such as
 * release() go to the daemon's standard input, and its output lines are parsed by a reader thread
 * into a request list guarded by a mutex. mount() returns the object only once that list shows
 * INIT.
 */
#include "support/FuseMount.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "support/Leftovers.h"
#include "support/TestAccount.h"

namespace VL::Test {

namespace {

std::string daemonBinary() { return VL_FUSE_DAEMON; }

// A memfd holding `bytes` (close-on-exec: the daemon's child side clears that), -1 on failure.
int memfdOf(const std::string& bytes) {
    const int fd = ::memfd_create("vl-fuse-file", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::unique_ptr<FuseMount> FuseMount::mount(const Options& options, std::string& why) {
    if (::geteuid() != 0) {
        why = "only root mounts the test FUSE file system";
        return nullptr;
    }
    // From here each early return destroys this object, so whatever has been recorded in its
    // members by then is undone by the destructor.
    std::unique_ptr<FuseMount> fuse(new FuseMount);
    // Named after this process: the folder (and the mount) of a test ended before its destructor
    // ran is removed by the next mount.
    sweepFolders("/tmp", "vl-fuse-");
    std::string name = "/tmp/vl-fuse-" + creatorMark() + ".XXXXXX";
    char* folder = name.data();
    // mkdtemp() makes the folder with mode 0700; the chmod lets other accounts reach the mount.
    if (::mkdtemp(folder) == nullptr || ::chmod(folder, 0755) != 0) {
        why = errnoText("cannot make the mount folder");
        return nullptr;
    }
    fuse->_folder = folder;
    const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        why = errnoText("no FUSE here: /dev/fuse");
        return nullptr;
    }
    const uid_t uid = options.owner ? options.owner->uid() : 0;
    const gid_t gid = options.owner ? options.owner->gid() : 0;
    // With device 5 and an owner of 1000:1000 this begins
    // "fd=5,rootmode=40000,user_id=1000,group_id=1000"; rootmode is octal and says the root is a
    // directory.
    const std::string data = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" + std::to_string(uid) +
                             ",group_id=" + std::to_string(gid) + (options.allowOther ? ",allow_other" : "") +
                             (options.defaultPermissions ? ",default_permissions" : "");
    if (::mount("vltest", folder, "fuse.vltest", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        why = errnoText("no FUSE here: the mount was refused");
        ::close(device);
        return nullptr;
    }
    fuse->_mounted = true;

    std::vector<std::string> args = {daemonBinary(), "--device", std::to_string(device), "--owner",
                                     std::to_string(uid) + ":" + std::to_string(gid)};
    if (options.hold != Hold::Nothing) {
        args.insert(args.end(), {"--hold", options.hold == Hold::Reads   ? "reads"
                                           : options.hold == Hold::Opens ? "opens"
                                                                         : "getattrs"});
    }
    std::vector<int> inherited = {device};
    bool contents = true;
    for (const auto& file : options.files) {
        const int content = memfdOf(file.content);
        // -2 means the file has no separate content for root, while -1 means that making its memfd
        // failed; only the latter stops the start.
        const int rootContent = file.rootContent ? memfdOf(*file.rootContent) : -2;
        contents = contents && content >= 0 && rootContent != -1;
        inherited.push_back(content);
        if (rootContent >= 0) inherited.push_back(rootContent);
        std::ostringstream mode;
        // The file type bits are masked off and the mode is written in octal: a file "a" of mode
        // 0644 with descriptors 7 and 8 becomes "a:644:7:8".
        mode << std::oct << (file.mode & 07777);
        args.insert(args.end(), {"--file", file.name + ":" + mode.str() + ":" + std::to_string(content) +
                                               (rootContent >= 0 ? ":" + std::to_string(rootContent) : "")});
    }
    int control[2] = {-1, -1}, lines[2] = {-1, -1};
    const bool piped = ::pipe2(control, O_CLOEXEC) == 0 && ::pipe2(lines, O_CLOEXEC) == 0;
    // These pointers lead into the strings of `args`, which must not change from here on. The
    // array is built before the fork because the child may not allocate.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Opened as root: the account may not be able to reach the build folder (a checkout below a
    // 0700 folder), and an exec through the descriptor looks at the file alone.
    const int program = ::open(argv[0], O_PATH | O_CLOEXEC);
    pid_t child = -1;
    // When a preparation failed, `child` stays -1 and control runs through the shared closing
    // below to the error text.
    if (contents && piped && program >= 0) child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls until the exec: the test may run threads.
        if (::dup2(control[0], 0) < 0 || ::dup2(lines[1], 1) < 0) ::_exit(120);
        // Nothing else the test has open goes with it (a copy open for writing would fail its exec).
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        // This must follow close_range(), which has just marked these descriptors close-on-exec
        // along with the others.
        for (int fd : inherited) {
            if (fd >= 0 && ::fcntl(fd, F_SETFD, 0) != 0) ::_exit(121);
        }
        // Groups go first and the user last, since after giving up root the process could no
        // longer change its groups.
        if (options.owner &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
            ::_exit(122);
        }
        // After the change of owner, which clears it: the daemon dies with its test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::fexecve(program, argv.data(), environ);
        ::_exit(123);
    }
    if (program >= 0) ::close(program);
    // The daemon has to be the only holder of the FUSE device, or its death would not end the
    // connection and waiting requests would hang.
    for (int fd : inherited) {
        if (fd >= 0) ::close(fd);
    }
    if (control[0] >= 0) ::close(control[0]);
    // With a copy of the write end still open here, the reader thread would never see the end of
    // the output.
    if (lines[1] >= 0) ::close(lines[1]);
    fuse->_control = control[1];
    fuse->_lines = lines[0];
    if (child < 0) {
        why = !contents      ? "cannot hold the files' contents"
              : program < 0 ? "cannot open the FUSE daemon " + daemonBinary()
                            : errnoText("cannot start the FUSE daemon");
        return nullptr;
    }
    fuse->_daemon = child;
    // The thread uses the bare pointer, which stays valid because the destructor joins it before
    // the members go.
    fuse->_reader = std::thread([raw = fuse.get()] { raw->readLines(); });
    // The kernel asks INIT first; until it is answered every other request waits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& request : fuse->requests()) {
            if (request.op == "INIT") return fuse;
        }
        if (::waitpid(child, nullptr, WNOHANG) == child) {
            // The child is already reaped, so the destructor must not signal or wait for a pid
            // that may since belong to another process.
            fuse->_daemon = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "the FUSE daemon " + daemonBinary() + " did not answer the kernel";
    return nullptr;
}

FuseMount::~FuseMount() {
    // The daemon first: its end aborts whatever waits on it, so the unmount cannot hang.
    if (_daemon > 0) {
        ::kill(_daemon, SIGKILL);
        ::waitpid(_daemon, nullptr, 0);
    }
    if (_control >= 0) ::close(_control);
    // The join relies on the daemon being dead, as that closes the pipe's write end and ends the
    // read. The read end is closed only afterwards, because the thread uses it until then.
    if (_reader.joinable()) _reader.join();
    if (_lines >= 0) ::close(_lines);
    // A lazy unmount detaches the folder even if something still uses the mount, so that rmdir()
    // can remove it.
    if (_mounted) ::umount2(_folder.c_str(), MNT_DETACH);
    if (!_folder.empty()) ::rmdir(_folder.c_str());
}

void FuseMount::release() {
    const char command[] = "release\n";
    // The size leaves out the terminating zero, so only the text and its newline are sent.
    [[maybe_unused]] const ssize_t n = ::write(_control, command, sizeof command - 1);
}

std::vector<FuseMount::Request> FuseMount::requests() const {
    std::lock_guard lock(_mutex);
    // A copy is returned, so callers can go through it while the reader thread adds more.
    return _requests;
}

std::vector<FuseMount::Request> FuseMount::requestsOf(pid_t pid) const {
    std::vector<Request> found;
    for (const auto& request : requests()) {
        // Either id may match, so a caller can pass a process id or the id of a single thread.
        if (request.process == pid || request.thread == pid) found.push_back(request);
    }
    return found;
}

void FuseMount::readLines() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(_lines, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the daemon ended
        buffer.append(chunk, static_cast<std::size_t>(n));
        // A read may end in the middle of a line: from "OPEN file=a\nREA" the first line is
        // handled and "REA" waits for the next chunk.
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
            std::istringstream line(buffer.substr(0, end));
            Request request;
            std::string field;
            line >> request.op;
            while (line >> field) {
                const auto equals = field.find('=');
                if (equals == std::string::npos) continue;
                const std::string name = field.substr(0, equals), value = field.substr(equals + 1);
                if (name == "file") request.file = value;
                if (name == "thread") request.thread = static_cast<pid_t>(std::stol(value));
                if (name == "process") request.process = static_cast<pid_t>(std::stol(value));
                if (name == "uid") request.uid = static_cast<uid_t>(std::stoul(value));
            }
            // The lock is taken only once the line is parsed, and covers just the append.
            std::lock_guard lock(_mutex);
            _requests.push_back(std::move(request));
        }
    }
}

}  // namespace VL::Test
