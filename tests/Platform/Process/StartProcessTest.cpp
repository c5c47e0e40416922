#include "Platform/Accounts/Accounts.h"
#include "Platform/Process/DescriptorLimit.h"
#include "Platform/Process/ProcessCredentials.h"
#include "Platform/Process/SessionEnvironment.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Text/Utf.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

using namespace VL::Platform;

namespace {

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string readAll(int fd)
{
    std::string out;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// "/bin/sh -c "<script>"" in the Windows form of a command line; the script holds no quotes.
std::wstring shell(const std::string& script)
{
    return L"/bin/sh -c \"" + VL::Platform::Text::fromUtf8(script) + L"\"";
}

// The value after "<key>:" in /proc/<pid>/status text.
std::string statusField(const std::string& status, const std::string& key)
{
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
    }
    return "";
}

bool gone(pid_t pid)
{
    // A zombie still has its folder; only a reaped child leaves none.
    for (int i = 0; i < 500; ++i) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe()
    {
        closeWrite();
        if (r >= 0) ::close(r);
    }
    void closeWrite()
    {
        if (w >= 0) ::close(w);
        w = -1;
    }
};

}  // namespace

std::vector<std::string> descriptorsOf(pid_t pid)
{
    std::vector<int> numbers;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        numbers.push_back(std::stoi(e.path().filename().string()));
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> names;
    for (int n : numbers) names.push_back(std::to_string(n));
    return names;
}

TEST(StartProcess, ChildRunsAsTheAccountInItsOwnSessionWithOnlyTheMappedDescriptors)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a test login account needs root";
    std::string why;
    auto account = VL::Test::TestAccount::create(why);
    ASSERT_NE(account, nullptr) << why;
    Pipe extra;
    const int fileFd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fileFd, 0);
    // A descriptor of ours without close-on-exec must not reach the child either.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);

    // sleep opens nothing of its own, so its /proc entries show exactly what it was given.
    StartRequest startRequest;
    startRequest.commandLine = L"\"/bin/sleep\" 30";
    startRequest.identity = StartIdentity{account->uid(), account->gid(), Accounts::groupsOfUser(account->uid())};
    startRequest.environment = {"ALPHA=1", "BETA=two words", "HOME=" + account->home().string()};
    startRequest.descriptors = {{3, extra.w}, {6, fileFd}};
    startRequest.workingDirectory = account->home().string();

    // Our ignored and blocked signals must not reach the program.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked, oldMask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    std::string failure;
    auto child = startProcess(startRequest, failure);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(fileFd);
    ::close(leaked);
    ASSERT_TRUE(child) << failure;
    ASSERT_TRUE(child->resume(failure)) << failure;
    const std::string proc = "/proc/" + std::to_string(child->pid());
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"), std::filesystem::canonical("/bin/sleep"));

    const std::string procStatus = readText(proc + "/status");
    const std::string uid = std::to_string(account->uid());
    const std::string gid = std::to_string(account->gid());
    EXPECT_EQ(statusField(procStatus, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(statusField(procStatus, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    std::set<std::string> expectedGroups;
    for (gid_t g : Accounts::groupsOfUser(account->uid())) expectedGroups.insert(std::to_string(g));
    const auto groups = split(statusField(procStatus, "Groups"), ' ');
    EXPECT_EQ(std::set<std::string>(groups.begin(), groups.end()), expectedGroups);
    EXPECT_EQ(statusField(procStatus, "NoNewPrivs"), "1");
    EXPECT_EQ(statusField(procStatus, "CapEff"), "0000000000000000");
    EXPECT_EQ(statusField(procStatus, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusField(procStatus, "SigIgn"), "0000000000000000");

    EXPECT_EQ(descriptorsOf(child->pid()), (std::vector<std::string>{"0", "1", "2", "3", "6"}));
    for (int n : {0, 1, 2}) EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(n)), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/6"), "/dev/zero");
    EXPECT_EQ(split(readText(proc + "/environ"), '\0'), startRequest.environment);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), account->home());
    // Field 6 of stat: the session, its own.
    const auto stat = split(readText(proc + "/stat"), ' ');
    ASSERT_GT(stat.size(), 6u);
    EXPECT_EQ(stat[5], std::to_string(child->pid()));
    child->kill();
}

TEST(StartProcess, ProgramRunsOnlyAfterResume)
{
    VL::Test::PrivateRoot root;   // no drives but C:
    VL::Test::TempDir dir;
    const auto marker = dir / "ran";
    StartRequest startRequest;
    // A program named in Windows form runs from its place in the tree.
    startRequest.commandLine = L"C:\\bin\\sh -c \"echo ran > " + Text::fromUtf8(marker.string()) + L"\"";

    std::string failure;
    {
        auto child = startProcess(startRequest, failure);
        ASSERT_TRUE(child) << failure;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(std::filesystem::exists(marker)) << "ran before resume";
        ASSERT_TRUE(child->resume(failure)) << failure;
        const auto status = child->waitExit(10000);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_EQ(readText(marker), "ran\n");
    }

    // Dropped at the gate: ended and reaped, the program never ran.
    std::filesystem::remove(marker);
    pid_t pid = 0;
    {
        auto child = startProcess(startRequest, failure);
        ASSERT_TRUE(child) << failure;
        pid = child->pid();
        EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    }
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(StartProcess, ResumeOfAChildKilledAtTheGateFailsWithoutSigpipe)
{
    StartRequest startRequest;
    startRequest.commandLine = L"/bin/true";
    std::string failure;
    auto child = startProcess(startRequest, failure);
    ASSERT_TRUE(child) << failure;
    ASSERT_TRUE(child->handle()->terminate());
    ASSERT_TRUE(child->handle()->waitForExit(5000));
    // SIGPIPE is left at its default here: a signal would end this test program.
    EXPECT_FALSE(child->resume(failure));
    EXPECT_EQ(failure, "start check point: gate (errno 32)");
    const auto status = child->waitExit(0);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_TRUE(gone(child->pid()));
}

TEST(StartProcess, KillAndWaitExitGiveTheWaitStatus)
{
    std::string failure;
    StartRequest sleeper;
    sleeper.commandLine = L"/bin/sleep 30";
    auto child = startProcess(sleeper, failure);
    ASSERT_TRUE(child) << failure;
    ASSERT_TRUE(child->resume(failure)) << failure;
    EXPECT_FALSE(child->waitExit(0));
    child->kill();
    child->kill();   // idempotent
    const auto killed = child->waitExit(0);
    ASSERT_TRUE(killed);
    EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
    EXPECT_TRUE(gone(child->pid()));

    StartRequest exits;
    exits.commandLine = shell("exit 3");
    auto second = startProcess(exits, failure);
    ASSERT_TRUE(second) << failure;
    ASSERT_TRUE(second->resume(failure)) << failure;
    const auto status = second->waitExit(-1);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
    EXPECT_EQ(second->waitExit(0), status);
}

TEST(StartProcess, FailedStepsAreNamed)
{
    VL::Test::PrivateRoot root;   // no drives but C:
    VL::Test::TempDir dir;
    struct Case {
        const char* name;
        std::wstring commandLine;
        std::string workingDirectory;
        bool failsBeforeGate;
        std::string failure;
    };
    const Case cases[] = {
        {"missing program", L"/nonexistent/program --x", "", false, "start check point: execve (errno 2)"},
        {"missing program, Windows form", L"C:\\nonexistent\\p.exe", "", false,
         "start check point: execve (errno 2)"},
        {"unmapped drive", L"Q:\\p.exe", "", true, "start check point: program path (Q:\\p.exe)"},
        {"empty command line", L"  ", "", true, "start check point: command line (no program)"},
        {"not executable", Text::fromUtf8((dir / "plain").string()), "", false,
         "start check point: execve (errno 13)"},
        {"missing folder", L"/bin/true", (dir / "none").string(), true, "start check point: chdir (errno 2)"},
        {"folder is a file", L"/bin/true", (dir / "plain").string(), true,
         "start check point: chdir (errno 20)"},
    };
    std::ofstream(dir / "plain") << "data";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartRequest startRequest;
        startRequest.commandLine = c.commandLine;
        startRequest.workingDirectory = c.workingDirectory;
        std::string failure;
        auto child = startProcess(startRequest, failure);
        if (c.failsBeforeGate) {
            EXPECT_FALSE(child);
            EXPECT_EQ(failure, c.failure);
            continue;
        }
        ASSERT_TRUE(child) << failure;
        const pid_t pid = child->pid();
        EXPECT_FALSE(child->resume(failure));
        EXPECT_EQ(failure, c.failure);
        EXPECT_TRUE(gone(pid));
    }
}

TEST(StartProcess, CrossedDescriptorMapLandsRight)
{
    // Each source sits at the number another entry targets, and one maps onto itself.
    Pipe first, second, same;
    StartRequest startRequest;
    startRequest.commandLine = shell("echo one > /proc/self/fd/" + std::to_string(first.w) + "; echo two > /proc/self/fd/" +
                             std::to_string(second.w) + "; echo three > /proc/self/fd/" + std::to_string(same.w));
    startRequest.descriptors = {{second.w, first.w}, {first.w, second.w}, {same.w, same.w}};
    std::string failure;
    auto child = startProcess(startRequest, failure);
    ASSERT_TRUE(child) << failure;
    ASSERT_TRUE(child->resume(failure)) << failure;
    first.closeWrite();
    second.closeWrite();
    same.closeWrite();
    // Written to our first pipe's number in the child, so it arrives in our second pipe.
    EXPECT_EQ(readAll(second.r), "one\n");
    EXPECT_EQ(readAll(first.r), "two\n");
    EXPECT_EQ(readAll(same.r), "three\n");
    const auto status = child->waitExit(10000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(StartProcess, DroppedRunningChildIsReapedWhenItEnds)
{
    pid_t pids[3] = {};
    for (auto& pid : pids) {
        StartRequest startRequest;
        startRequest.commandLine = L"/bin/sleep 0.2";
        std::string failure;
        auto child = startProcess(startRequest, failure);
        ASSERT_TRUE(child) << failure;
        ASSERT_TRUE(child->resume(failure)) << failure;
        pid = child->pid();
    }
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

TEST(ProcessCredentials, ReadsRealEffectiveAndSavedIds)
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    ASSERT_EQ(::getresuid(&ru, &eu, &su), 0);
    ASSERT_EQ(::getresgid(&rg, &eg, &sg), 0);
    const auto self = readProcessCredentials(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->realUid, ru);
    EXPECT_EQ(self->effectiveUid, eu);
    EXPECT_EQ(self->savedUid, su);
    EXPECT_EQ(self->realGid, rg);
    EXPECT_EQ(self->effectiveGid, eg);
    EXPECT_EQ(self->savedGid, sg);
    EXPECT_FALSE(readProcessCredentials(0));
    EXPECT_FALSE(readProcessCredentials(std::numeric_limits<pid_t>::max()));

    if (::geteuid() != 0) GTEST_SKIP() << "changing ids needs root";
    // A child that keeps root as real and saved id but runs with another effective id.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(0, 65534, 0) != 0 || ::setresuid(0, 65534, 0) != 0) ::_exit(1);
        ::close(ready[0]);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto changed = readProcessCredentials(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->realUid, 0u);
    EXPECT_EQ(changed->effectiveUid, 65534u);
    EXPECT_EQ(changed->savedUid, 0u);
    EXPECT_EQ(changed->effectiveGid, 65534u);
    EXPECT_TRUE(changed->idsDiffer());
}

TEST(SessionEnvironment, TakesOnlyCleanSessionValuesFromTheSource)
{
    VL::Test::ScopedEnv mark("VL_START_TEST_MARK", "ours");
    const std::string longest(4096, 'x');
    struct Case {
        std::string entry;
        bool taken;
    };
    const Case cases[] = {
        {"DISPLAY=:1", true},
        {"XAUTHORITY=" + longest, true},
        {"LC_ALL=C.UTF-8", true},
        {"LANG=de_DE.UTF-8", true},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus", true},
        {"WAYLAND_DISPLAY=wayland\t0", false},       // control character
        {"XDG_RUNTIME_DIR=/run/user/1\n", false},    // control character
        {"XDG_SESSION_TYPE=x11\x7f", false},         // control character
        {"LC_TIME=" + longest + "y", false},         // over 4096 bytes
        {"LC_=x", false},                            // no locale category
        {"LC_A-B=x", false},                         // malformed name
        {"FOO=bar", false},                          // not a session value
        {"HOME=/elsewhere", false},                  // passwd's, not the source's
        {"PATH=/tmp/evil", false},
        {"VL_ROOT=/tmp/evil", false},                // ours, not the source's
    };
    StartRequest startRequest;
    startRequest.commandLine = L"/bin/sleep 30";
    for (const auto& c : cases) startRequest.environment.push_back(c.entry);
    std::string failure;
    auto source = startProcess(startRequest, failure);
    ASSERT_TRUE(source) << failure;
    ASSERT_TRUE(source->resume(failure)) << failure;

    const auto env = sessionEnvironment(::getuid(), source->pid());
    source->kill();
    ASSERT_TRUE(env);
    const std::set<std::string> got(env->begin(), env->end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.substr(0, 40));
        EXPECT_EQ(got.count(c.entry), c.taken ? 1u : 0u);
    }
    const auto home = Accounts::homeOfUser(::getuid());
    ASSERT_TRUE(home);
    EXPECT_EQ(got.count("HOME=" + Text::toUtf8(*home)), 1u);
    EXPECT_EQ(got.count(std::string("PATH=") + kSessionPath), 1u);
    EXPECT_EQ(got.count("VL_START_TEST_MARK=ours"), 1u);
    for (const char* name : {"USER=", "LOGNAME=", "SHELL="}) {
        EXPECT_EQ(std::count_if(env->begin(), env->end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }), 1)
            << name;
    }
    // Nothing else: passwd's four, PATH, our VL_* and the taken session values.
    std::size_t ours = 0;
    for (char** e = environ; *e; ++e) ours += std::string(*e).rfind("VL_", 0) == 0 ? 1 : 0;
    const auto taken = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.taken; });
    EXPECT_EQ(env->size(), 5 + ours + static_cast<std::size_t>(taken));

    EXPECT_FALSE(sessionEnvironment(static_cast<uid_t>(-2), ::getpid()));
    EXPECT_TRUE(readProcessEnvironment(std::numeric_limits<pid_t>::max()).empty());
}

TEST(StartProcess, AProgramGetsTheDescriptorLimitThisProcessHadBeforeItRaisedIt)
{
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max <= 512 || original.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no hard limit to raise to";
    rlimit low{512, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_TRUE(raiseDescriptorLimit());
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, original.rlim_max);

    Pipe out;
    std::string failure;
    StartRequest startRequest;
    startRequest.commandLine = shell("ulimit -n >&3; ulimit -Hn >&3");
    startRequest.descriptors = {{3, out.w}};
    auto child = startProcess(startRequest, failure);
    ASSERT_TRUE(child) << failure;
    ASSERT_TRUE(child->resume(failure)) << failure;
    out.closeWrite();
    const std::string told = readAll(out.r);
    ASSERT_TRUE(child->waitExit(-1));
    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(told, "512\n" + std::to_string(original.rlim_max) + "\n");
}
