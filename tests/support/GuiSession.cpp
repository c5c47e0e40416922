/*
 * Runs a private X server and its optional helpers as child processes, waits until each one proves
 * it is ready, and then drives the display with short-lived tools. Both kinds of process begin in
 * launch(): the long-lived ones are kept in _children until stopAll(), while runTool() reaps its
 * own before it returns. The start order matters, because environment() is built from _display and
 * _busAddress as they stand at the moment of the call, so the server must have reported its number
 * before a helper starts, and the bus its address before dunst does. A failed start throws, and
 * the constructor then stops whatever was already running.
 */
#include "support/GuiSession.h"

#include "support/TempDir.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace VL::Test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kServerStart = std::chrono::seconds(20);
// Counted separately for the bus, dunst and trayer, each from its own launch.
constexpr auto kHelperStart = std::chrono::seconds(15);
// One limit for the whole run of a tool: reading its output and waiting for its exit share the
// same deadline.
constexpr auto kToolRun = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(3);
// The X server closes every client before it ends, which takes longer on a loaded machine.
constexpr auto kServerStopGrace = std::chrono::seconds(10);
constexpr auto kPoll = milliseconds(100);

// The account the helpers run as, looked up before any fork (the child may only make system calls).
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
    bool switchUser = false;   // false: run as the calling process
};

// Copies what the child needs out of the passwd entry. The strings in pw point into the local
// buffer, so they must become std::string before this returns.
Identity identityOf(uid_t uid, bool switchUser)
{
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        throw std::runtime_error("no passwd entry for uid " + std::to_string(uid));
    Identity id;
    id.uid = pw.pw_uid;
    id.gid = pw.pw_gid;
    id.name = pw.pw_name;
    id.home = pw.pw_dir;
    id.switchUser = switchUser;
    // getgrouplist returns a negative value when the array is too small and puts the needed number
    // in count. An account in 3 groups fits at once and the last resize cuts 32 down to 3; one in
    // 40 groups fails first, the array grows to 40 and the second call fills it.
    int count = 32;
    id.groups.resize(count);
    if (::getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &count) < 0) {
        id.groups.resize(count);
        ::getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &count);
    }
    id.groups.resize(count);
    return id;
}

// Returns the path to execute, or an empty string when there is none. A name with a slash is taken
// as it is and not searched for. The access check is made as the calling process, not as the
// account the child may switch to.
std::string findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry traditionally means the current directory; it is skipped here, so
        // the result doesn't depend on where the test runs.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Owns both ends of a pipe and closes what is still open when it goes. Both ends are
// close-on-exec, so a child gets one only through the dup2 in launch(). The parent has to call
// closeWrite() after the launch: while it holds the write end itself, a reader gets no end of file
// when the child dies.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        // The -1 set afterwards makes a second close harmless, so the destructor can follow an
        // explicit call.
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0) ::close(write);
        write = -1;
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // Borrowed, not owned: it must stay alive until launch() returns. The start functions point it
    // at a local Identity.
    const Identity* identity = nullptr;
    int stdoutFd = -1;   // default: the log
    int logFd = -1;      // standard error (and output); default /dev/null
    int passFd = -1;     // handed to the child as descriptor 3
};

// fork + execve; everything the child needs is prepared first, so it only makes system calls.
pid_t launch(const Launch& what)
{
    const std::string program = findProgram(what.argv.at(0));
    if (program.empty()) throw std::runtime_error(what.argv[0] + " is not installed");
    // These arrays hold pointers into the strings of `what` and are built before the fork, because
    // allocating memory in the child could hang on a lock that another thread held at that moment.
    std::vector<char*> argv;
    for (const auto& a : what.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : what.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) throw std::system_error(errno, std::generic_category(), "open /dev/null");
    // Without a descriptor of its own, standard output joins standard error in the log, and
    // without a log both go to /dev/null.
    const int out = what.stdoutFd >= 0 ? what.stdoutFd : (what.logFd >= 0 ? what.logFd : devNull);
    const int err = what.logFd >= 0 ? what.logFd : devNull;
    // Stays null when no switch is asked for; the child then keeps the caller's account, groups
    // and working directory.
    const Identity* id = what.identity != nullptr && what.identity->switchUser ? what.identity : nullptr;

    // Taken before the fork so the child can compare it with getppid(). If the parent died before
    // the death signal was armed, that signal would never come, and the child has to leave by
    // itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // In the child, exit code 126 means that the set-up failed and 127 that execve did.
    if (pid == 0) {
        // Standard descriptors first: the pass descriptor may currently sit on 3.
        if (::dup2(devNull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        if (what.passFd >= 0) {
            // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so
            // execve would close it. When it already is 3, the flag is cleared instead.
            if (what.passFd == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else if (::dup2(what.passFd, 3) < 0) {
                ::_exit(126);
            }
        }
        ::close_range(what.passFd >= 0 ? 4 : 3, ~0U, 0);
        // The groups and the gid must change before the uid, since after setuid to an ordinary
        // account the process may no longer change them. The chdir comes last, so the home folder
        // is entered with the account's own rights.
        if (id != nullptr) {
            if (::setgroups(id->groups.size(), id->groups.data()) != 0 || ::setgid(id->gid) != 0 ||
                ::setuid(id->uid) != 0)
                ::_exit(126);
            if (::chdir(id->home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(126);
        }
        // A test killed by a time-out still takes its helpers along (set after the identity
        // change, which clears it; the forking thread is the test's main thread).
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // Saved at once, because the close that follows may overwrite errno.
    const int forkErrno = errno;
    ::close(devNull);
    if (pid < 0) throw std::system_error(forkErrno, std::generic_category(), "fork");
    return pid;
}

// Reaps the child when it has ended; true then (and its pid is forgotten).
bool ended(pid_t& pid, int* status = nullptr)
{
    // A pid that was already reaped or never set counts as ended, and *status is then left as it
    // was.
    if (pid <= 0) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD means that there is no such child left to wait for, so the pid is forgotten as well.
    if (r == pid || (r < 0 && errno == ECHILD)) {
        // Once reaped, the number may be given to another process. The -1 must not reach kill(),
        // where it stands for every process that can be signalled; the tests for pid <= 0 here and
        // in stopChild() keep it away.
        pid = -1;
        if (status != nullptr) *status = st;
        return true;
    }
    return false;
}

// SIGTERM, then SIGKILL after the grace; true when it had to be killed.
bool stopChild(pid_t& pid, std::chrono::milliseconds grace = kStopGrace)
{
    if (pid <= 0) return false;
    // A child that had already ended by itself returns false too: the result tells only whether
    // SIGKILL was needed.
    if (ended(pid)) return false;
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + grace;
    while (Clock::now() < until) {
        if (ended(pid)) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL can't be caught, so this wait has no deadline; it goes round again only when a
    // signal interrupts it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return true;
}

// A killed X server leaves its socket and lock file behind; they are removed only while the
// lock still names that server, so a later server on the same number keeps its own.
void removeServerFiles(const std::string& display, pid_t serverPid)
{
    // The display is still empty when the server never reported a number. Otherwise ":7" gives
    // "7", and so /tmp/.X7-lock and /tmp/.X11-unix/X7.
    if (display.size() < 2) return;
    const std::string number = display.substr(1);
    const std::string lock = "/tmp/.X" + number + "-lock";
    std::ifstream in(lock);
    long holder = 0;
    if (!(in >> holder) || holder != serverPid) return;
    ::unlink(("/tmp/.X11-unix/X" + number).c_str());
    ::unlink(lock.c_str());
}

// Reads from `fd` until `done(text)` holds, the writer closes it or the deadline passes.
template <class Done>
std::string readUntil(int fd, Clock::time_point until, Done done)
{
    std::string text;
    char buffer[4096];
    // Tested before each read, so text that already satisfies `done` causes no further wait. The
    // caller must check the result itself, because an end of file or the deadline returns whatever
    // has arrived so far.
    while (!done(text)) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of at most 200 ms and then works out the remaining time again: with 1000
        // ms left it polls for 200, with 50 left for 50.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that every write end is closed, which is how the death of a child shows
        // before the deadline.
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Runs a short tool to its end (bounded), its standard output in `out`; exit code or -1.
int runTool(Launch what, std::string* out)
{
    Pipe output;
    // `what` is a copy, so the caller's Launch stays unchanged and can be used again, as the loop
    // in startNotifications() does.
    what.stdoutFd = output.write;
    pid_t pid = -1;
    try {
        pid = launch(what);
    } catch (const std::exception&) {
        return -1;
    }
    // With this end left open, the read below would see no end of file and would last the full ten
    // seconds for every tool.
    output.closeWrite();
    const auto until = Clock::now() + kToolRun;
    // The condition is never true, so reading stops only when the tool and anything that inherited
    // its output have closed it, or at the deadline.
    std::string text = readUntil(output.read, until, [](const std::string&) { return false; });
    int status = 0;
    while (!ended(pid, &status)) {
        // Reached too by a tool that closed its output but keeps running. It is stopped, and `out`
        // stays untouched.
        if (Clock::now() >= until) {
            stopChild(pid);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    if (out != nullptr) *out = std::move(text);
    // A tool ended by a signal has no exit code and gives -1, the same as one that could not be
    // launched.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tail(const std::filesystem::path& log)
{
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // Keeps error messages short: of a log of 1000 bytes only the last 600 remain, after "...". An
    // empty or unreadable log adds nothing to the message.
    if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "" : " (" + text + ")";
}

// Holds the parent's descriptor only while a start function runs. The helper has its own
// duplicates, so it goes on logging after this one is closed.
class LogFile {
public:
    explicit LogFile(std::filesystem::path path) : _path(std::move(path))
    {
        _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (_fd < 0) throw std::system_error(errno, std::generic_category(), "open " + _path.string());
    }
    ~LogFile() { ::close(_fd); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    int fd() const { return _fd; }
    // Qualified because inside the class the plain name would find this member, not the free
    // function.
    std::string tail() const { return VL::Test::tail(_path); }

private:
    std::filesystem::path _path;
    int _fd = -1;
};

// Stops at the first thing that isn't a number: "12\n34\n" gives 12 and 34, while "12 x 34" gives
// only 12.
std::vector<unsigned long> parseIds(const std::string& text)
{
    std::vector<unsigned long> ids;
    std::istringstream in(text);
    unsigned long id = 0;
    while (in >> id) ids.push_back(id);
    return ids;
}

}  // namespace

std::string GuiSession::unavailableReason(const GuiOptions& options)
{
    std::vector<std::string> needed = {"Xvfb", "xdotool"};
    if (options.trayHost) needed.push_back("trayer");
    if (options.notifications) {
        needed.push_back("dunst");
        needed.push_back("dbus-daemon");
        needed.push_back("dbus-send");
    }
    // Names only the first missing tool. The program that screenshot() runs isn't in the list, so
    // a session can start without it.
    for (const auto& tool : needed) {
        if (findProgram(tool).empty()) return tool + " is not installed";
    }
    if (options.user && *options.user != ::geteuid() && ::geteuid() != 0)
        return "running the session helpers as another account needs root";
    return "";
}

GuiSession::GuiSession(GuiOptions options) : _options(std::move(options))
{
    const std::string why = unavailableReason(_options);
    if (!why.empty()) throw std::runtime_error(why);
    // The destructor doesn't run for an object whose constructor throws, so the children started
    // so far have to be stopped here.
    try {
        start();
    } catch (...) {
        stopAll();
        throw;
    }
}

GuiSession::~GuiSession()
{
    // Runs before the members are destroyed, so the helpers have stopped before _folder, which
    // holds their logs and the runtime folder, goes.
    stopAll();
}

namespace {

// What every helper and tool gets: a small environment of its own, not the test's.
std::vector<std::string> baseEnvironment(const Identity& id)
{
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin"),
            "HOME=" + id.home, "USER=" + id.name, "LOGNAME=" + id.name, "LANG=C.UTF-8"};
}

// A helper's: the base, its runtime folder and the session's variables.
std::vector<std::string> helperEnvironment(const Identity& id, const std::filesystem::path& runtime,
                                           const std::vector<std::string>& session)
{
    auto env = baseEnvironment(id);
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.insert(env.end(), session.begin(), session.end());
    return env;
}

}  // namespace

void GuiSession::start()
{
    _folder = std::make_unique<TempDir>();
    // The helpers' logs are descriptors opened here, so an account's helper needs no access to
    // them; the account's runtime folder (the bus socket) lies inside, its own.
    ::chmod(_folder->path().c_str(), 0711);
    // Without a chosen user this describes the caller with switchUser false, and launch() then
    // changes no ids.
    const Identity id = identityOf(_options.user.value_or(::geteuid()), _options.user.has_value());
    _runtime = _folder->path() / "run";
    std::filesystem::create_directory(_runtime);
    // Giving the folder to another account needs root. Mode 0700 then keeps other ordinary
    // accounts away from the bus socket inside it.
    if (::chown(_runtime.c_str(), id.uid, id.gid) != 0 || ::chmod(_runtime.c_str(), 0700) != 0)
        throw std::runtime_error("cannot hand a runtime folder to uid " + std::to_string(id.uid));
    startServer();
    if (_options.notifications) {
        startBus();
        startNotifications();
    }
    if (_options.trayHost) startTrayHost();
}

void GuiSession::startServer()
{
    LogFile log(_folder->path() / "Xvfb.log");
    Pipe displayFd;
    Launch what;
    // The server picks a free display number itself and writes it to descriptor 3, which is where
    // launch() puts passFd. The -ac turns off host access control, so helpers under another
    // account can connect without a cookie.
    what.argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-ac", "-screen", "0", "1280x800x24"};
    what.env = baseEnvironment(identityOf(::geteuid(), false));
    what.logFd = log.fd();
    what.passFd = displayFd.write;
    Child server{"Xvfb", launch(what)};
    // Recorded before the wait, so that a server which never reports is still stopped when the
    // exception below reaches the constructor.
    _children.push_back(server);
    displayFd.closeWrite();
    const std::string number = readUntil(displayFd.read, Clock::now() + kServerStart,
                                          [](const std::string& t) { return t.find('\n') != std::string::npos; });
    // The newline shows that the number is complete: a lone "1" could be the beginning of "12".
    // With "99\n" the display becomes ":99".
    if (number.empty() || number.find('\n') == std::string::npos)
        throw std::runtime_error("Xvfb did not report a display" + log.tail());
    _display = ":" + number.substr(0, number.find('\n'));
}

void GuiSession::startBus()
{
    const Identity id = identityOf(_options.user.value_or(::geteuid()), _options.user.has_value());
    LogFile log(_folder->path() / "dbus-daemon.log");
    Pipe address;
    Launch what;
    // A socket in the account's own folder: the shared temporary folder need not be writable.
    what.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                 "--address=unix:dir=" + _runtime.string()};
    // _busAddress is still empty here, so the bus daemon's own environment carries no bus address.
    what.env = helperEnvironment(id, _runtime, environment());
    what.identity = &id;
    what.logFd = log.fd();
    what.passFd = address.write;
    _children.push_back({"dbus-daemon", launch(what)});
    address.closeWrite();
    std::string text = readUntil(address.read, Clock::now() + kHelperStart,
                                 [](const std::string& t) { return t.find('\n') != std::string::npos; });
    if (text.find('\n') == std::string::npos)
        throw std::runtime_error("the session bus did not report its address" + log.tail());
    _busAddress = text.substr(0, text.find('\n'));
}

void GuiSession::startNotifications()
{
    const Identity id = identityOf(_options.user.value_or(::geteuid()), _options.user.has_value());
    LogFile log(_folder->path() / "dunst.log");
    auto env = helperEnvironment(id, _runtime, environment());
    Launch what;
    what.argv = {"dunst"};
    what.env = env;
    what.identity = &id;
    what.logFd = log.fd();
    _children.push_back({"dunst", launch(what)});
    // Stays valid because nothing is added to _children before this function returns. ended()
    // clears the pid through it, so stopAll() later passes over a dunst that has died.
    Child& dunst = _children.back();

    // Ready once the daemon owns the notification name on the bus (asked as the bus's own user).
    Launch ask;
    ask.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"};
    ask.env = env;
    ask.identity = &id;
    const auto until = Clock::now() + kHelperStart;
    // Each round checks that dunst lives, asks the bus, and only then looks at the clock, so there
    // is at least one question. A single question may itself take up to the tool limit, so the
    // wait can run past 15 seconds.
    for (;;) {
        if (ended(dunst.pid)) throw std::runtime_error("dunst ended at its start" + log.tail());
        std::string reply;
        if (runTool(ask, &reply) == 0 && reply.find("boolean true") != std::string::npos) return;
        if (Clock::now() >= until) throw std::runtime_error("dunst did not take the notification name" + log.tail());
        std::this_thread::sleep_for(kPoll);
    }
}

void GuiSession::startTrayHost()
{
    const Identity id = identityOf(_options.user.value_or(::geteuid()), _options.user.has_value());
    LogFile log(_folder->path() / "trayer.log");
    Launch what;
    what.argv = {"trayer", "--edge", "bottom", "--align", "right", "--height", "32", "--SetDockType", "true",
                 "--SetPartialStrut", "true", "--transparent", "false"};
    what.env = helperEnvironment(id, _runtime, environment());
    what.identity = &id;
    what.logFd = log.fd();
    _children.push_back({"trayer", launch(what)});
    Child& trayer = _children.back();
    const auto until = Clock::now() + kHelperStart;
    for (;;) {
        if (ended(trayer.pid)) throw std::runtime_error("trayer ended at its start" + log.tail());
        std::string out;
        // The panel window is the sign of readiness. The anchors demand exactly that name, and
        // without --onlyvisible a window that isn't mapped yet counts too.
        if (xdotool({"search", "--name", "^panel$"}, &out) == 0 && !parseIds(out).empty()) return;
        if (Clock::now() >= until) throw std::runtime_error("trayer showed no panel" + log.tail());
        std::this_thread::sleep_for(kPoll);
    }
}

void GuiSession::stopAll()
{
    // In reverse start order the X server goes last, so its clients aren't cut off from their
    // display while they end.
    for (auto it = _children.rbegin(); it != _children.rend(); ++it) {
        if (it->name != "Xvfb") {
            stopChild(it->pid);
            continue;
        }
        // Kept aside because stopChild() sets the stored pid to -1, and removeServerFiles() needs
        // the old one to compare with the lock.
        const pid_t server = it->pid;
        if (stopChild(it->pid, kServerStopGrace)) removeServerFiles(_display, server);
    }
    _children.clear();
}

std::vector<std::string> GuiSession::environment() const
{
    std::vector<std::string> env = {"DISPLAY=" + _display};
    if (!_busAddress.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + _busAddress);
    env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
    env.push_back("NO_AT_BRIDGE=1");
    return env;
}

int GuiSession::xdotool(const std::vector<std::string>& args, std::string* out) const
{
    // Runs as the calling process, even when the helpers use another account. A caller without a
    // passwd entry gets an exception here, not -1.
    const Identity self = identityOf(::geteuid(), false);
    Launch what;
    what.argv = {"xdotool"};
    what.argv.insert(what.argv.end(), args.begin(), args.end());
    what.env = baseEnvironment(self);
    what.env.push_back("DISPLAY=" + _display);
    return runTool(what, out);
}

int GuiSession::runAsSessionUser(const std::vector<std::string>& args, std::string* out) const
{
    if (args.empty()) return -1;
    const Identity id = identityOf(_options.user.value_or(::geteuid()), _options.user.has_value());
    Launch what;
    what.argv = args;
    what.env = helperEnvironment(id, _runtime, environment());
    what.identity = &id;
    return runTool(what, out);
}

std::vector<unsigned long> GuiSession::waitForWindows(const std::string& nameRegex, std::chrono::milliseconds timeout,
                                                      bool onlyVisible) const
{
    std::vector<std::string> args = {"search"};
    if (onlyVisible) args.push_back("--onlyvisible");
    args.push_back("--name");
    args.push_back(nameRegex);
    const auto until = Clock::now() + timeout;
    // Searches before it looks at the clock, so even a timeout of zero makes one attempt. A failed
    // search is treated like an empty one and repeated; running out of time returns an empty list.
    for (;;) {
        std::string out;
        if (xdotool(args, &out) == 0) {
            auto ids = parseIds(out);
            if (!ids.empty()) return ids;
        }
        if (Clock::now() >= until) return {};
        std::this_thread::sleep_for(kPoll);
    }
}

bool GuiSession::waitForNoWindow(const std::string& nameRegex, std::chrono::milliseconds timeout) const
{
    const auto until = Clock::now() + timeout;
    for (;;) {
        std::string out;
        // xdotool search exits with 1 when nothing matches.
        const int rc = xdotool({"search", "--name", nameRegex}, &out);
        // A result of -1 says nothing about the windows, so it is tried again and not taken as
        // absence. Hidden windows still count as present, since the search isn't limited to
        // visible ones.
        if (rc == 1 || (rc == 0 && parseIds(out).empty())) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

std::string GuiSession::windowName(unsigned long window) const
{
    std::string out;
    // An empty result can mean a failed call as well as a window without a name.
    if (xdotool({"getwindowname", std::to_string(window)}, &out) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

GuiSession::Geometry GuiSession::windowGeometry(unsigned long window) const
{
    std::string out;
    Geometry g;
    if (xdotool({"getwindowgeometry", "--shell", std::to_string(window)}, &out) != 0) return g;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The tool prints NAME=value lines: for "WIDTH=800" eq is 5, and the number is read from
        // position 6. Names not listed below are ignored, and a field without a line keeps its -1.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (name == "X") g.x = value;
        if (name == "Y") g.y = value;
        if (name == "WIDTH") g.width = value;
        if (name == "HEIGHT") g.height = value;
    }
    return g;
}

std::filesystem::path GuiSession::screenshot(const std::string& name) const
{
    std::filesystem::path target;
    try {
        target = testOutputFolder() / (name + ".png");
    } catch (const std::exception&) {
        return {};
    }
    const Identity self = identityOf(::geteuid(), false);
    Launch what;
    what.argv = {"import", "-display", _display, "-window", "root", target.string()};
    what.env = baseEnvironment(self);
    what.env.push_back("DISPLAY=" + _display);
    std::error_code ec;
    // The tool must have ended before the file is measured. For a missing file file_size returns
    // the largest value, not zero, so `ec` has to be tested as well.
    if (runTool(what, nullptr) != 0 || std::filesystem::file_size(target, ec) == 0 || ec) return {};
    return target;
}

std::filesystem::path GuiSession::testOutputFolder()
{
    // A variable that is set but empty counts as unset. If the folder can't be made this throws,
    // which screenshot() turns into an empty path.
    const char* chosen = std::getenv("VL_TEST_OUTPUT_DIR");
    const std::filesystem::path folder = chosen != nullptr && *chosen != '\0'
                                             ? std::filesystem::path(chosen)
                                             : std::filesystem::path(VL_BINARY_DIR) / "test-output";
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace VL::Test
