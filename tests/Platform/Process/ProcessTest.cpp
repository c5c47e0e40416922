/*
 * Checks process facts, handles, tokens, thread identities and write sharing against real
 * processes. Most children come from ChildProcess, whose constructor returns only after the exec,
 * so their image and command line can be read at once. Expected values are taken separately from
 * the kernel, the file system or the parent. After stop() or reap() a pid must give nothing, so
 * tests save the number first. Tests that act as another user or drop rights skip without root.
 */
#include "ChildProcess.h"

#include "Platform/Accounts/Accounts.h"
#include "Platform/File/UntrustedOpen.h"
#include "Platform/Process/FileSharing.h"
#include "Platform/Process/ProcStat.h"
#include "Platform/Process/ProcessFacts.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Process/ThreadIdentity.h"
#include "Platform/Token/Token.h"
#include "support/Capabilities.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace VL::Platform;

namespace {

// The expected SID and the fallback account name below spell out this number, so they have to
// change with it.
constexpr uid_t Nobody = 65534;

// GNU sleep adds up its arguments and skips leading blanks, so " 1" is valid.
std::vector<std::string> sleeper(const std::string& extra = "1")
{
    // The path is resolved because the kernel reports the real image, not a symbolic link to it.
    // ChildProcess also execs the first argument without searching PATH.
    return {std::filesystem::canonical("/bin/sleep").string(), "30", extra};
}

}  // namespace

TEST(ProcStat, ParsesFieldsAfterTheLastParenthesis)
{
    struct Case {
        std::string text;
        bool ok;
        pid_t parent;
        pid_t session;
        std::uint64_t start;
    };
    // Behind the last parenthesis come state, parent, group and session, so the first row gives
    // parent 7 and session 9. The start time is the twentieth value there, 777.
    const Case cases[] = {
        {"42 (sleep) S 7 42 9 0 -1 4194304 1 0 0 0 5 6 0 0 20 0 1 0 777 0 0\n", true, 7, 9, 777},
        // A command name with ") " and spaces inside must not shift the fields.
        {"42 (a) b) c) R 8 42 10 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 888 0 0\n", true, 8, 10, 888},
        {"42 (sleep S 7", false, 0, 0, 0},
        {"42 (x) S 7 42", false, 0, 0, 0},
        {"42 (x) S notanumber 42 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0\n", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto stat = ProcStat::parse(c.text);
        ASSERT_EQ(stat.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(stat->parentPid, c.parent);
        EXPECT_EQ(stat->sessionId, c.session);
        EXPECT_EQ(stat->startTicks, c.start);
    }
}

TEST(ProcessHandle, OpensLiveProcessAndSeesItsEnd)
{
    VL::Test::ChildProcess child(sleeper());
    ASSERT_GT(child.pid(), 0);
    auto handle = ProcessHandle::open(child.pid());
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->pid(), child.pid());
    EXPECT_TRUE(handle->isAlive());
    EXPECT_NE(handle->startTime(), 0u);
    // The session is read with the start time; a token made with it is the process's own.
    const auto stat = ProcStat::read(child.pid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(handle->sessionId(), stat->sessionId);
    const auto token = Token::ofProcess(child.pid(), handle->sessionId());
    const auto read = Token::ofProcess(child.pid());
    ASSERT_TRUE(token && read);
    EXPECT_EQ(token->uid(), read->uid());
    EXPECT_EQ(token->groups(), read->groups());
    EXPECT_EQ(token->sessionId(), read->sessionId());
    // With a timeout of 0 and the child still asleep, the answer has to be false.
    EXPECT_FALSE(handle->waitForExit(0));

    // A different start time means a different process behind the pid.
    EXPECT_FALSE(ProcessHandle::open(child.pid(), handle->startTime() + 1));
    EXPECT_TRUE(ProcessHandle::open(child.pid(), handle->startTime()));

    EXPECT_TRUE(handle->terminate());
    EXPECT_TRUE(handle->waitForExit(5000));
    // ChildProcess has not waited for the child yet, so one that has ended must count as not alive
    // even before stop() runs.
    EXPECT_FALSE(handle->isAlive());
    const pid_t pid = child.pid();
    child.stop();
    EXPECT_FALSE(ProcessHandle::open(pid));
}

TEST(ProcessHandle, DeadOrInvalidPidGivesNothing)
{
    pid_t dead = -1;
    {
        VL::Test::ChildProcess child({"/bin/true"});
        dead = child.pid();
        // Reaping matters here: a child that has merely ended keeps its pid and its /proc entry
        // until its parent waits for it.
        ASSERT_TRUE(child.reap());
    }
    // Pids are handed out in ascending order, so a reaped one is not reused this soon.
    for (pid_t pid : {dead, pid_t(0), pid_t(-5), pid_t(0x3FFFFFFF)}) EXPECT_FALSE(ProcessHandle::open(pid)) << pid;
}

TEST(ProcessFacts, LiveChildAsAnotherUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    // The blank in " 1" must survive into the command line, where it makes the quotes in the
    // expected text necessary.
    VL::Test::ChildProcess child(sleeper(" 1"), Nobody, Nobody);
    ASSERT_GT(child.pid(), 0);

    EXPECT_EQ(ProcessFacts::imagePath(child.pid()), std::filesystem::canonical("/bin/sleep"));
    EXPECT_EQ(ProcessFacts::commandLine(child.pid()),
              std::filesystem::canonical("/bin/sleep").wstring() + L" 30 \" 1\"");
    const auto started = ProcessFacts::startTimeUnixSeconds(child.pid());
    ASSERT_TRUE(started);
    // The start time is made from whole seconds since boot, so it can differ slightly from the
    // clock; the margin also covers a slow start.
    EXPECT_LE(std::llabs(*started - static_cast<long long>(::time(nullptr))), 5);
    EXPECT_EQ(ProcessFacts::parentPid(child.pid()), ::getpid());

    const auto image = VL::Platform::openProcessImage(child.pid());
    ASSERT_TRUE(image.regular()) << image.error;
    struct stat onDisk {};
    ASSERT_EQ(::stat("/bin/sleep", &onDisk), 0);
    // The same inode shows that the opened image is the file on disk and not just one of the same
    // name.
    EXPECT_EQ(image.info.st_ino, onDisk.st_ino);

    const auto token = Token::ofProcess(child.pid());
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid(), Nobody);
    EXPECT_EQ(token->gid(), Nobody);
    EXPECT_EQ(token->userSid(), L"S-1-22-1-65534");
    EXPECT_FALSE(token->isLocalSystem());
    EXPECT_FALSE(token->isAdministrator());
    EXPECT_EQ(Accounts::qualifiedName(token->uid()),
              Accounts::domainName() + L"\\" + Accounts::userName(Nobody).value_or(L"65534"));

    const pid_t pid = child.pid();
    child.stop();
    EXPECT_FALSE(ProcessFacts::imagePath(pid));
    EXPECT_FALSE(Token::ofProcess(pid));
}

// Only a refused image link counts as refused: a process with rights ours lack (here the test
// itself, seen from a child without CAP_SYS_PTRACE and some of root's rights) hides it, a
// readable or a missing process does not.
TEST(ProcessFacts, ImageRefusedOnlyWhereTheKernelRefusesTheLink)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose rights a child can lack";
    EXPECT_FALSE(ProcessFacts::imageRefused(::getpid()));
    // This pid is 1073741823, far above 4194304, the highest limit Linux accepts for pids, so no
    // process can have it.
    EXPECT_FALSE(ProcessFacts::imageRefused(0x3FFFFFFF));
    EXPECT_FALSE(ProcessFacts::imageRefused(0));
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports by exit code, because a failed expectation in the forked copy would not
    // reach the parent's test result.
    if (child == 0) {
        // Linux lets a process read another's image link if it holds all of the other's
        // capabilities or CAP_SYS_PTRACE. Without these three the child lacks both, although
        // parent and child are root.
        if (!VL::Test::dropCapabilities({CAP_SYS_PTRACE, CAP_NET_RAW, CAP_SYS_NICE})) ::_exit(3);
        if (ProcessFacts::imageRefused(::getpid())) ::_exit(4);
        ::_exit(ProcessFacts::imageRefused(parent) && !ProcessFacts::imagePath(parent) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: capset failed, 4: own image refused, 5: parent's image not refused";
}

TEST(ProcessFacts, StartTimesComeFromTheKernelsBootTime)
{
    std::ifstream in("/proc/stat");
    std::string line;
    long long boot = 0;
    while (std::getline(in, line))
        if (line.rfind("btime ", 0) == 0) boot = std::stoll(line.substr(6));
    ASSERT_NE(boot, 0);
    // Kept after the first read: the second call gives the same boot.
    EXPECT_EQ(ProcessFacts::bootTimeUnixSeconds(), boot);
    EXPECT_EQ(ProcessFacts::bootTimeUnixSeconds(), boot);

    VL::Test::ChildProcess child(sleeper());
    ASSERT_GT(child.pid(), 0);
    const auto handle = ProcessHandle::open(child.pid());
    ASSERT_TRUE(handle);
    // The division drops the rest: at 100 ticks a second, 12345 ticks count as 123 seconds after
    // boot.
    const auto expected = boot + static_cast<long long>(handle->startTime() / ::sysconf(_SC_CLK_TCK));
    EXPECT_EQ(ProcessFacts::startTimeOfTicks(handle->startTime()), expected);
    EXPECT_EQ(ProcessFacts::startTimeUnixSeconds(child.pid()), expected);
}

// Linux adds " (deleted)" to the image link once the file is removed, and imagePath must give the
// former path without it. The blank in the file name shows that only the marker is cut.
TEST(ProcessFacts, DeletedImageLosesTheMarker)
{
    VL::Test::TempDir dir;
    const auto copy = dir / "sleep copy";
    std::filesystem::copy_file("/bin/sleep", copy);
    VL::Test::ChildProcess child({copy.string(), "30"});
    ASSERT_GT(child.pid(), 0);
    std::filesystem::remove(copy);
    EXPECT_EQ(ProcessFacts::imagePath(child.pid()), copy);
}

TEST(ProcessFacts, JoinArgumentsQuotesWhereNeeded)
{
    // An argument is quoted when it is empty or holds a blank or a quote, and an inner quote gets
    // a backslash, the form splitCommandLine reads back. Plain arguments stay bare.
    EXPECT_EQ(ProcessFacts::joinArguments({"/bin/a", "b", "", "c d", "say \"hi\""}),
              L"/bin/a b \"\" \"c d\" \"say \\\"hi\\\"\"");
    EXPECT_EQ(ProcessFacts::joinArguments({}), L"");
}

TEST(ThreadIdentity, ImpersonatedOpenFailsWhileOtherThreadsKeepAccess)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    VL::Test::TempDir dir;
    const auto secret = dir / "secret";
    std::ofstream(secret) << "root only";
    // Only root may read the file, while the directory is opened to everyone, so the refusal below
    // comes from the file's own mode.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ::chmod(dir.path().c_str(), 0755);

    // The first promise holds the other thread back until the identity is active, and the second
    // keeps it active until that thread has tried the file. Without them the two opens might not
    // overlap with the change.
    std::promise<void> impersonating, checked;
    std::thread other([&] {
        impersonating.get_future().wait();
        const int fd = ::open(secret.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << "another thread lost root's access";
        if (fd >= 0) ::close(fd);
        checked.set_value();
    });
    {
        ThreadIdentity identity(Nobody, Nobody, {});
        ASSERT_TRUE(identity.active());
        EXPECT_EQ(ThreadIdentity::currentFsUid(), Nobody);
        errno = 0;
        EXPECT_LT(::open(secret.c_str(), O_RDONLY), 0);
        EXPECT_EQ(errno, EACCES);
        impersonating.set_value();
        checked.get_future().wait();
    }
    other.join();
    // The end of the block destroyed identity, which has to give this thread its own file system
    // uid back.
    EXPECT_EQ(ThreadIdentity::currentFsUid(), 0u);
    const int fd = ::open(secret.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << "root's access was not restored";
    if (fd >= 0) ::close(fd);
}

TEST(FileSharing, WriterElsewhereIsAViolation)
{
    VL::Test::TempDir dir;
    const auto file = dir / "shared";
    std::ofstream(file) << "x";
    const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Probed before there is a writer, which gives the free state to compare with and shows
    // whether the file system can answer at all.
    const SharingState free = probeWriteSharing(reader);
    if (free == SharingState::NoCheck) {
        ::close(reader);
        GTEST_SKIP() << "this file system has no leases";
    }
    EXPECT_EQ(free, SharingState::Free);

    // The writer is another process, as it would be for the agent.
    VL::Test::ChildProcess writer({"/bin/sh", "-c", "exec 3>>'" + file.string() + "'; exec sleep 30"});
    ASSERT_GT(writer.pid(), 0);
    bool violation = false;
    // ChildProcess waits until the shell runs, not until it has opened the file, so the probe is
    // repeated up to 200 times, 10 ms apart, or about two seconds.
    for (int i = 0; i < 200 && !violation; ++i) {
        violation = probeWriteSharing(reader) == SharingState::Violation;
        if (!violation) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(violation);
    // The shell replaced itself with sleep, which inherited descriptor 3, so killing this one pid
    // closes the writer and the next probe needs no retries.
    writer.stop();
    EXPECT_EQ(probeWriteSharing(reader), SharingState::Free);
    EXPECT_EQ(probeWriteSharing(-1), SharingState::NoCheck);
    ::close(reader);
}
