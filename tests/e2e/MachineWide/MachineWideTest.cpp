// The stand-in driver holding every program start of the machine, answered by the driver
// adapter with an evaluation that denies only this test's own marked files and allows the
// rest at once: whatever else runs on the machine meanwhile is held for microseconds. The
// driver, and with it every mark, ends with each test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Keelhold/DriverAdapter/FixtureEvaluation.h"
#include "support/FanotifyCheck.h"
#include "support/ProgramStart.h"
#include "support/TempDir.h"

using namespace VL::Test;
using namespace std::chrono_literals;
using Verdict = FixtureEvaluation::Verdict;
namespace fs = std::filesystem;

namespace {

constexpr int DeadlineMs = 3000;

std::string unique(const char* what) { return std::string("vl-machine-") + what + "-" + std::to_string(::getpid()); }

std::string someLibrary() {
    for (const char* path : {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6", "/lib64/libm.so.6"}) {
        if (fs::exists(path)) return path;
    }
    return {};
}

// A tmpfs of the test's own, mounted for its life (lazily unmounted at the end).
class ScratchMount {
public:
    explicit ScratchMount(fs::path at) : _at(std::move(at)) {
        fs::create_directories(_at);
        _mounted = ::mount("vl-test", _at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") == 0;
    }
    ~ScratchMount() {
        if (_mounted) ::umount2(_at.c_str(), MNT_DETACH);
    }
    bool mounted() const { return _mounted; }
    const fs::path& path() const { return _at; }

private:
    fs::path _at;
    bool _mounted = false;
};

// How a child ended that ran `body` (which execs, or _exits with a code of its own).
struct Ended {
    int exitCode = -1;
    int signal = 0;
    std::chrono::milliseconds took{};
};

template <class Body>
Ended runChild(Body body, std::chrono::milliseconds timeout = 15s) {
    Ended ended;
    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(126);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - begin > timeout) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ended.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    if (WIFEXITED(status)) ended.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    return ended;
}

// In the child: `image` copied into a memfd, then run from it (no file system the driver sees).
void execFromMemfd(const fs::path& image, const char* argument) {
    const int memfd = static_cast<int>(::syscall(SYS_memfd_create, "vl-late", MFD_CLOEXEC));
    std::ifstream in(image, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (memfd < 0 || ::write(memfd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(120);
    char name[] = "late";
    char* argv[] = {name, const_cast<char*>(argument), nullptr};
    ::syscall(SYS_execveat, memfd, "", argv, environ, AT_EMPTY_PATH);
    ::_exit(121);
}

// In the child: a mount namespace of its own with a tmpfs nobody else sees, `image` run from it.
void execFromPrivateMount(const fs::path& image, const fs::path& at, const char* argument) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("vl-private", at.c_str(), "tmpfs", 0, nullptr) != 0) {
        ::_exit(122);
    }
    const fs::path copy = at / "late";
    std::error_code ec;
    fs::copy_file(image, copy, ec);
    if (ec) ::_exit(123);
    fs::permissions(copy, fs::perms::owner_all, ec);
    char* argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>(argument), nullptr};
    ::execve(copy.c_str(), argv, environ);
    ::_exit(124);
}

class MachineWideTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::canonical(root.path());
        const std::string why = fanotifyUnavailable(folder);
        if (!why.empty()) GTEST_SKIP() << "fanotify permission events are not available here (" << why << ")";
        agent = std::make_unique<HoldingAgent>(std::vector<std::string>{"--deadline-ms", std::to_string(DeadlineMs)},
                                               ScriptedDriverProcess::Hold::Machine);
        ASSERT_TRUE(agent->running()) << agent->driver.readyLine().dump();
        ASSERT_TRUE(agent->driver.readyLine().value("machineWide", false));
        ASSERT_GT(agent->driver.readyLine().value("marked", 0), 0);
    }
    void TearDown() override {
        if (!agent) return;
        // Nothing of the machine waited for the deadline while the test held it.
        EXPECT_TRUE(agent->state()["expired"].empty()) << agent->state().dump();
        agent.reset();
    }

    PrivateRoot root;
    fs::path folder;
    std::unique_ptr<HoldingAgent> agent;
};

}  // namespace

TEST_F(MachineWideTest, DeniedProgramsAreBlockedInTmpAndOnAFileSystemMountedLater) {
    const std::string denied = unique("denied"), allowed = unique("allowed");
    agent->evaluation.mark(denied, Verdict::Deny);
    agent->evaluation.mark(allowed, Verdict::Allow);
    const auto inTmp = folder / "some" / "where" / "denied";
    fs::create_directories(inTmp.parent_path());
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/true", inTmp, denied));
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/true", folder / "allowed", allowed));
    EXPECT_EQ(startAndWait({inTmp.string()}).execError, EPERM);
    const auto ran = startAndWait({(folder / "allowed").string()});
    EXPECT_EQ(ran.execError, 0);
    EXPECT_EQ(ran.exitCode, 0);

    // A file system mounted while the driver runs is marked once the driver has seen it.
    const int marked = agent->state()["hold"]["marked"].get<int>();
    ScratchMount scratch(folder / "scratch");
    ASSERT_TRUE(scratch.mounted());
    ASSERT_TRUE(eventually([&] { return agent->state()["hold"]["marked"].get<int>() > marked; }));
    const auto onScratch = scratch.path() / "denied";
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/true", onScratch, denied));
    EXPECT_EQ(startAndWait({onScratch.string()}).execError, EPERM);
    const std::string library = someLibrary();
    if (!library.empty()) {
        const auto module = scratch.path() / "denied.so";
        ASSERT_TRUE(FixtureEvaluation::markedCopy(library, module, denied));
        // The loader's open of a denied object is refused: it goes on without it.
        const auto preloaded = startAndWait({"/bin/true"}, {"LD_PRELOAD=" + module.string()});
        EXPECT_EQ(preloaded.execError, 0) << preloaded.output;
        EXPECT_NE(preloaded.output.find("cannot be preloaded"), std::string::npos) << preloaded.output;
    }
    const auto requests = agent->evaluation.judgedOf(denied);
    EXPECT_EQ(requests.size(), library.empty() ? 2u : 3u);
    for (const auto& request : requests) EXPECT_TRUE(request.blocked);
}

TEST_F(MachineWideTest, StartsTheMarksCannotSeeAreJudgedAfterTheyBeganAndEndedWhenDenied) {
    const std::string denied = unique("late-denied"), allowed = unique("late-allowed");
    agent->evaluation.mark(denied, Verdict::Deny);
    agent->evaluation.mark(allowed, Verdict::Allow);
    const auto sleeperDenied = folder / "sleep-denied";
    const auto sleeperAllowed = folder / "sleep-allowed";
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/sleep", sleeperDenied, denied));
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/sleep", sleeperAllowed, allowed));
    fs::create_directories(folder / "private");

    // Each would sleep 8 s; a denied one is ended long before.
    const Ended memfd = runChild([&] { execFromMemfd(sleeperDenied, "8"); });
    EXPECT_EQ(memfd.signal, SIGKILL) << "exit code " << memfd.exitCode;
    EXPECT_LT(memfd.took, 6s);
    const Ended privateMount = runChild([&] { execFromPrivateMount(sleeperDenied, folder / "private", "8"); });
    EXPECT_EQ(privateMount.signal, SIGKILL) << "exit code " << privateMount.exitCode;
    EXPECT_LT(privateMount.took, 6s);
    // An allowed one runs to its end.
    const Ended allowedMemfd = runChild([&] { execFromMemfd(sleeperAllowed, "1"); });
    EXPECT_EQ(allowedMemfd.exitCode, 0);
    EXPECT_EQ(allowedMemfd.signal, 0);

    // Only the processes' own images: another driver on the machine that looks at a late start's
    // /proc/<pid>/exe opens it too, which this driver holds as that driver's module.
    std::vector<FixtureEvaluation::Judged> requests;
    for (const auto& request : agent->evaluation.judgedOf(denied)) {
        if (request.newProcess) requests.push_back(request);
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(agent->state()["hold"]["lateJudged"].get<int>(), 3);
}

TEST_F(MachineWideTest, FilesATrustedProcessWritesAreReportedWhereverTheyLand) {
    const std::string trusted = unique("trusted");
    agent->evaluation.mark(trusted, Verdict::Trust);
    const auto shell = folder / "trusted-sh";
    ASSERT_TRUE(FixtureEvaluation::markedCopy("/bin/sh", shell, trusted));
    ScratchMount scratch(folder / "scratch");
    ASSERT_TRUE(scratch.mounted());
    ASSERT_TRUE(eventually([&] { return !agent->state()["hold"].is_null(); }));
    const auto onRoot = folder / "written" / "tool.bin";
    fs::create_directories(onRoot.parent_path());
    const auto onScratch = scratch.path() / "tool.bin";
    // The shell's children write and rename: they are covered by the shell's reports.
    const std::string script = "cp /bin/true " + onRoot.string() + ".new && mv " + onRoot.string() + ".new " +
                               onRoot.string() + " && cp /bin/true " + onScratch.string();
    const auto ran = startAndWait({shell.string(), "-c", script});
    ASSERT_EQ(ran.exitCode, 0) << ran.output;

    const auto reported = [&](const std::wstring& tail, std::int32_t type) {
        for (const auto& item : agent->files()) {
            if (item.requestType == type && item.extendedTrust == 2 && item.path.size() >= tail.size() &&
                item.path.compare(item.path.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return reported(L"\\written\\tool.bin.new", 16); })) << "written below /tmp";
    EXPECT_TRUE(eventually([&] { return reported(L"\\written\\tool.bin", 64); })) << "renamed there";
    EXPECT_TRUE(eventually([&] { return reported(L"\\scratch\\tool.bin", 16); })) << "written on another file system";
}

TEST_F(MachineWideTest, TheAgentsOwnOpensAreNeverHeldButAnyOtherProcesssAre) {
    const std::string library = someLibrary();
    if (library.empty()) GTEST_SKIP() << "no libm where this test looks";
    const std::string denied = unique("read");
    agent->evaluation.mark(denied, Verdict::Deny);
    const auto module = folder / "denied.so";
    ASSERT_TRUE(FixtureEvaluation::markedCopy(library, module, denied));
    // This process opened the session: it is the agent, reading a file to judge it.
    std::ifstream own(module, std::ios::binary);
    EXPECT_TRUE(own.good());
    EXPECT_TRUE(agent->evaluation.judgedOf(denied).empty());
    // Any other process opening it is loading a denied module.
    const auto other = startAndWait({"/bin/cat", module.string()});
    EXPECT_NE(other.exitCode, 0);
    EXPECT_NE(other.output.find("Operation not permitted"), std::string::npos) << other.output;
    EXPECT_EQ(agent->evaluation.judgedOf(denied).size(), 1u);
}
