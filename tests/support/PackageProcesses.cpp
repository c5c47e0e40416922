/*
 * Starts a program in a small root of its own: host folders bound into a tmpfs, the package's
 * files at /app and, where wanted, an entry at /.flatpak-info. The constructor puts all paths and
 * arguments into a plan, forks, and reads from a pipe whether the child reached exec or which step
 * failed. The child works through the plan in a fixed order, from private mounts to the root swap
 * and the exec. Apart from that, a helper runs a callback on a thread with mounts of its own.
 */
#include "support/PackageProcesses.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace VL::Test {

namespace {

// What the host's loader and libraries need at the sandbox's top level.
constexpr const char* HostTopLevel[] = {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"};

struct TopLevelEntry {
    std::string host;    // "/usr"
    std::string inside;  // "<root>/usr"
    std::string linkTarget;  // set for a link, else a folder to bind
};

// Everything the child needs, made before fork: after it only async-signal-safe calls run.
struct ChildPlan {
    std::string root, app, files, infoPath;
    SandboxInfo info;
    std::vector<TopLevelEntry> entries;
    std::vector<std::string> arguments;
    // Points into `arguments`, which must not change once this is filled; ends with a null, as
    // execv needs.
    std::vector<char*> argv;
};

// Loops because one write may take only part of the text; gives up quietly on an error.
void writeText(int fd, const char* text)
{
    std::size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Builds the number by hand from its last digit, since stdio is not async-signal-safe: errno 13
// puts '3' at index 14 and '1' at 13, where the printed text then starts.
[[noreturn]] void fail(int report, const char* step)
{
    // Saved first, as the writes below may change errno.
    const int error = errno;
    char number[16];
    int at = static_cast<int>(sizeof number) - 1;
    number[at] = '\0';
    unsigned value = static_cast<unsigned>(error);
    do {
        number[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    writeText(report, step);
    writeText(report, " failed, errno ");
    writeText(report, number + at);
    ::_exit(1);
}

// The death signal is tied to the thread that forked, not to the whole process: when that thread
// ends, the sandbox is killed too.
[[noreturn]] void runChild(const ChildPlan& plan, int report)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWNS) != 0) fail(report, "unshare");
    // Has to precede the other mounts: where the host's "/" is shared, they would spread outside,
    // and pivot_root refuses a shared root.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(report, "private mounts");
    if (::mount("tmpfs", plan.root.c_str(), "tmpfs", 0, "mode=0755,size=1m") != 0) fail(report, "root tmpfs");
    for (const auto& entry : plan.entries) {
        if (!entry.linkTarget.empty()) {
            if (::symlink(entry.linkTarget.c_str(), entry.inside.c_str()) != 0) fail(report, "top-level link");
            continue;
        }
        if (::mkdir(entry.inside.c_str(), 0755) != 0 ||
            ::mount(entry.host.c_str(), entry.inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fail(report, "top-level bind");
    }
    // Bound without MS_REC, so mounts below the files folder do not come along.
    if (::mkdir(plan.app.c_str(), 0755) != 0 ||
        ::mount(plan.files.c_str(), plan.app.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail(report, "/app bind");
    switch (plan.info.kind) {
    case SandboxInfo::Kind::File: {
        const int fd = ::open(plan.infoPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) fail(report, "/.flatpak-info");
        writeText(fd, plan.info.text.c_str());
        ::close(fd);
        break;
    }
    case SandboxInfo::Kind::Fifo:
        if (::mknod(plan.infoPath.c_str(), S_IFIFO | 0644, 0) != 0) fail(report, "/.flatpak-info FIFO");
        break;
    case SandboxInfo::Kind::Link:
        if (::symlink(plan.info.text.c_str(), plan.infoPath.c_str()) != 0) fail(report, "/.flatpak-info link");
        break;
    case SandboxInfo::Kind::Missing:
        break;
    }
    // The root mount swapped for the tmpfs, the old one detached: the sandbox's own "/".
    if (::chdir(plan.root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
        ::chdir("/") != 0)
        fail(report, "pivot_root");
    ::execv(plan.argv[0], plan.argv.data());
    // Reached only when execv could not start the program.
    fail(report, "exec");
}

}  // namespace

SandboxProcess::SandboxProcess(const std::filesystem::path& files, const SandboxInfo& info, const std::string& program,
                               const std::vector<std::string>& arguments)
{
    ChildPlan plan;
    const auto root = _dir / "root";
    std::filesystem::create_directory(root);
    plan.root = root.string();
    plan.app = (root / "app").string();
    plan.files = files.string();
    plan.infoPath = (root / ".flatpak-info").string();
    plan.info = info;
    for (const char* name : HostTopLevel) {
        const std::filesystem::path host = std::filesystem::path("/") / name;
        std::error_code error;
        // Asked without following links, so a host /bin that links to usr/bin is made again as
        // that link and resolves inside the sandbox.
        const auto status = std::filesystem::symlink_status(host, error);
        if (error || !std::filesystem::exists(status)) continue;
        TopLevelEntry entry{host.string(), (root / name).string(), {}};
        if (std::filesystem::is_symlink(status)) entry.linkTarget = std::filesystem::read_symlink(host).string();
        else if (!std::filesystem::is_directory(status)) continue;
        plan.entries.push_back(std::move(entry));
    }
    plan.arguments.push_back("/app/" + program);
    plan.arguments.insert(plan.arguments.end(), arguments.begin(), arguments.end());
    for (auto& a : plan.arguments) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        _error = "pipe";
        return;
    }
    _pid = ::fork();
    // The child never returns from here. The parent must close its own write end next, or the read
    // loop would never see the end of the pipe.
    if (_pid == 0) runChild(plan, report[1]);
    ::close(report[1]);
    if (_pid < 0) {
        _error = "fork";
        ::close(report[0]);
        return;
    }
    // The pipe closes on exec: anything read before that is the child's failure.
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        _error.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    // A child that reported a failure exits by itself; it is reaped here, and the cleared pid
    // keeps the destructor from signalling it.
    if (!_error.empty()) {
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }
}

SandboxProcess::~SandboxProcess()
{
    // kill with 0 or -1 would reach a whole process group or every process it may signal.
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
}

// Returns an empty string when `work` ran, else the step that was refused, in which case `work`
// was not called. An exception leaving `work` would end the process, as in any std::thread.
std::string onPrivateMountThread(const std::vector<std::filesystem::path>& tmpfsAt, const std::function<void()>& work)
{
    std::string refused;
    std::thread thread([&] {
        // Acts on the calling thread alone, so the rest of the process keeps its mounts and
        // working directory.
        if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
            refused = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refused = std::string("private mounts: ") + std::strerror(errno);
            return;
        }
        for (const auto& at : tmpfsAt) {
            if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755,size=16m") != 0) {
                refused = "tmpfs at " + at.string() + ": " + std::strerror(errno);
                return;
            }
        }
        work();
    });
    thread.join();
    return refused;
}

}  // namespace VL::Test
