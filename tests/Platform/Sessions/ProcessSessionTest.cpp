#include "Platform/Sessions/ProcessSession.h"
#include "Platform/Sessions/SessionFacts.h"

#include "support/UtmpWriter.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

using namespace VL::Platform::Sessions;
using VL::Test::TempDir;
using VL::Test::UtmpWriter;

namespace {

// A sleeping child with exactly the given environment; killed and reaped at the end.
class Child {
public:
    explicit Child(std::vector<std::string> environment)
    {
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char sleepName[] = "sleep", seconds[] = "60";
        char* argv[] = {sleepName, seconds, nullptr};
        if (::posix_spawn(&_pid, "/bin/sleep", nullptr, nullptr, argv, envp.data()) != 0) {
            _pid = -1;
            return;
        }
        // posix_spawn returns while exec is still laying out the new environment; sleep
        // sleeping means it is in place.
        VL::Test::eventually([this] { return sleeping(); });
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return _pid; }
    void end()
    {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    bool sleeping() const
    {
        std::ifstream in("/proc/" + std::to_string(_pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t name = stat.rfind(')');
        return name != std::string::npos && stat.compare(name, 3, ") S") == 0;
    }
    pid_t _pid = -1;
};

// A cgroup made for one test below a writable hierarchy (v2 first, then the v1 name=systemd
// one); the folders it made are removed at the end, once the child has left.
class ScopedCgroup {
public:
    // relative: like "system.slice/vl-test.service". Empty path() when no hierarchy takes it.
    explicit ScopedCgroup(const std::string& relative)
    {
        for (const char* base : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/systemd"}) {
            if (::access((std::string(base) + "/cgroup.procs").c_str(), W_OK) != 0) continue;
            if (make(base, relative)) return;
            removeMade();
        }
    }
    ~ScopedCgroup() { removeMade(); }
    ScopedCgroup(const ScopedCgroup&) = delete;
    ScopedCgroup& operator=(const ScopedCgroup&) = delete;

    bool add(pid_t pid) const
    {
        std::ofstream procs(_path / "cgroup.procs");
        procs << pid << std::flush;
        return static_cast<bool>(procs);
    }
    const std::filesystem::path& path() const { return _path; }

private:
    bool make(const std::filesystem::path& base, const std::string& relative)
    {
        std::filesystem::path at = base;
        for (const auto& part : std::filesystem::path(relative)) {
            at /= part;
            if (::mkdir(at.c_str(), 0755) == 0) _made.push_back(at);
            else if (errno != EEXIST) return false;
        }
        _path = at;
        return true;
    }
    void removeMade()
    {
        // A cgroup whose last process just ended may still count as busy for a moment.
        for (auto it = _made.rbegin(); it != _made.rend(); ++it) {
            for (int attempt = 0; attempt < 100 && ::rmdir(it->c_str()) != 0 && errno == EBUSY; ++attempt) {
                ::usleep(10 * 1000);
            }
        }
        _made.clear();
        _path.clear();
    }
    std::filesystem::path _path;
    std::vector<std::filesystem::path> _made;
};

std::string self() { return std::to_string(::getpid()); }

}  // namespace

TEST(ProcessSession, CgroupPathsPlaceTheProcess)
{
    struct Case {
        const char* text;
        CgroupPlace expected;
    };
    const Case cases[] = {
        {"0::/system.slice/ssh.service\n", CgroupPlace::Service},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", CgroupPlace::SessionScope},
        {"0::/user.slice/user-1000.slice/session-c2.scope", CgroupPlace::SessionScope},   // no final newline
        // The user manager and what it starts are no login session.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice\n",
         CgroupPlace::Elsewhere},
        {"0::/\n", CgroupPlace::Elsewhere},
        {"0::/session-3.scope\n", CgroupPlace::Elsewhere},   // a scope outside user.slice
        {"0::/user.slice/user-1000.slice/session-.scope\n", CgroupPlace::Elsewhere},
        {"0::/system.slice\n", CgroupPlace::Elsewhere},   // the slice itself holds no service
        // v1: every hierarchy has a line; one with a service wins over a session elsewhere.
        {"12:pids:/user.slice/user-1000.slice/session-2.scope\n1:name=systemd:/system.slice/cron.service\n",
         CgroupPlace::Service},
        {"4:memory:/\n1:name=systemd:/user.slice/user-0.slice/session-1.scope\n0::/\n", CgroupPlace::SessionScope},
        {"0::/system.slice/docker-1.scope/user.slice/user-1000.slice/session-1.scope\n", CgroupPlace::Service},
        {"garbage without colons\n::\n", CgroupPlace::Elsewhere},
        {"", CgroupPlace::Elsewhere},
    };
    for (const Case& c : cases) EXPECT_EQ(cgroupPlace(c.text), c.expected) << c.text;
}

TEST(ProcessSession, OnlyANonEmptyDisplayVariableCounts)
{
    using namespace std::string_literals;
    struct Case {
        std::string environ;
        bool expected;
    };
    const Case cases[] = {
        {"HOME=/root\0DISPLAY=:0\0"s, true},
        {"WAYLAND_DISPLAY=wayland-0"s, true},   // last entry without terminator
        {"DISPLAY=\0WAYLAND_DISPLAY=\0"s, false},
        {"XDISPLAY=:0\0MY_DISPLAY=:1\0"s, false},
        {"DISPLAY\0"s, false},
        {"PATH=/bin\0\0DISPLAY=:1\0"s, true},   // an empty entry on the way
        {""s, false},
    };
    for (const Case& c : cases) EXPECT_EQ(namesDisplay(c.environ), c.expected) << c.environ;
}

TEST(ProcessSession, AProcessOfALoggedOnOwnerIsInteractiveWithADisplay)
{
    TempDir dir;
    const auto owned = dir / "utmp-owner";     // our owner has a session
    const auto others = dir / "utmp-others";   // only someone else has one
    std::ofstream(owned).close();
    std::ofstream(others).close();
    const std::string owner = ::getuid() == 0 ? "root" : std::string(::getlogin() ? ::getlogin() : "");
    ASSERT_FALSE(owner.empty());
    ASSERT_TRUE(UtmpWriter(owned).logon("1", owner, ::getpid()));
    ASSERT_TRUE(UtmpWriter(others).logon("1", "vl-nobody-else", ::getpid()));

    // This test's own cgroup must not decide: it holds neither a service nor a session.
    {
        std::ifstream in("/proc/self/cgroup");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cgroupPlace(text) != CgroupPlace::Elsewhere) GTEST_SKIP() << "the test runs inside " << text;
    }

    struct Case {
        std::vector<std::string> environment;
        std::filesystem::path utmp;
        ProcessSession expected;
    };
    const Case cases[] = {
        {{"DISPLAY=:7"}, owned, ProcessSession::Interactive},
        {{"HOME=/", "WAYLAND_DISPLAY=wayland-1"}, owned, ProcessSession::Interactive},
        {{"DISPLAY="}, owned, ProcessSession::Other},
        {{}, owned, ProcessSession::Other},
        {{"DISPLAY=:7"}, others, ProcessSession::Other},
        {{"DISPLAY=:7"}, dir / "missing", ProcessSession::Other},
    };
    for (const Case& c : cases) {
        Child child(c.environment);
        ASSERT_GT(child.pid(), 0);
        EXPECT_EQ(classifyProcess(child.pid(), c.utmp), c.expected)
            << (c.environment.empty() ? "" : c.environment.back()) << " " << c.utmp;
    }

    Child gone({"DISPLAY=:7"});
    const pid_t pid = gone.pid();
    gone.end();
    EXPECT_EQ(classifyProcess(pid, owned), ProcessSession::Other);
    EXPECT_EQ(classifyProcess(0, owned), ProcessSession::Other);
    EXPECT_EQ(classifyProcess(-1, owned), ProcessSession::Other);

    VL::Test::ScopedEnv location("VL_UTMP_FILE", owned.c_str());
    Child child({"DISPLAY=:7"});
    EXPECT_EQ(classifyProcess(child.pid()), ProcessSession::Interactive);
}

TEST(ProcessSession, TheCgroupDecidesBeforeTheUtmpFile)
{
    if (::geteuid() != 0) GTEST_SKIP() << "moving a process between cgroups needs root";
    TempDir dir;
    const auto owned = dir / "utmp-owner";
    std::ofstream(owned).close();
    ASSERT_TRUE(UtmpWriter(owned).logon("1", "root", ::getpid()));
    const auto none = dir / "missing";

    struct Case {
        std::string cgroup;
        const char* display;
        std::filesystem::path utmp;
        ProcessSession expected;
    };
    const Case cases[] = {
        // Started by the service manager: never interactive, whatever the session facts say.
        {"system.slice/vl-test-" + self() + ".service", "DISPLAY=:7", owned, ProcessSession::Service},
        // A login session scope is a session without any utmp entry.
        {"user.slice/user-0.slice/session-vl" + self() + ".scope", "DISPLAY=:7", none, ProcessSession::Interactive},
        {"user.slice/user-0.slice/session-vl" + self() + ".scope", "DISPLAY=", none, ProcessSession::Other},
        {"user.slice/user-0.slice/user@0.service/vl-" + self() + ".slice", "DISPLAY=:7", none,
         ProcessSession::Other},
    };
    for (const Case& c : cases) {
        const ScopedCgroup cgroup(c.cgroup);
        if (cgroup.path().empty()) GTEST_SKIP() << "no writable cgroup hierarchy for " << c.cgroup;
        Child child({c.display});
        ASSERT_GT(child.pid(), 0);
        if (!cgroup.add(child.pid())) GTEST_SKIP() << "cannot move a process into " << cgroup.path();
        EXPECT_EQ(classifyProcess(child.pid(), c.utmp), c.expected) << c.cgroup << " " << c.display;
        child.end();   // leaves the cgroup, so it can be removed
    }
}
