// The process list over real processes: what a refresh lists and drops, and the adapter's
// bookkeeping from creation and exit events.
#include <gtest/gtest.h>

#include <fstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Keelhold/ProcessListManager/Children.h"
#include "Keelhold/ProcessListManager/ProcessList.h"
#include "Platform/Process/ProcStat.h"
#include "support/Capabilities.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

using VL::ProcessListManager::ProcessList;
using VL::Test::Child;

namespace {

constexpr uid_t Nobody = 65534;
const std::wstring RootSid = L"S-1-5-18";
const std::wstring NobodySid = L"S-1-22-1-65534";

struct Marks {
    std::vector<std::pair<std::wstring, bool>> calls;
    ProcessList::UserCallback callback() {
        return [this](const std::wstring& sid, bool running) { calls.emplace_back(sid, running); };
    }
    bool has(const std::wstring& sid, bool running) const {
        return std::find(calls.begin(), calls.end(), std::make_pair(sid, running)) != calls.end();
    }
};

}  // namespace

TEST(ProcessList, RefreshListsRunningProcessesAndDropsEndedOnes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
    VL::Test::PrivateRoot root;  // an empty registry: drive C: only
    Marks marks;
    ProcessList list(marks.callback());
    Child mine;
    Child theirs({"/bin/sleep", "60"}, Nobody);
    mine.waitForExec("/usr/bin/sleep");
    theirs.waitForExec("/usr/bin/sleep");

    ASSERT_TRUE(list.refresh());
    const auto* entry = list.find(mine.id());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->info.hash, ProcessList::PLACEHOLDER_HASH);
    EXPECT_EQ(entry->info.ntPath, L"\\Device\\HarddiskVolume1\\usr\\bin\\sleep");
    EXPECT_EQ(entry->info.ownerSid, RootSid);
    EXPECT_LE(std::abs(entry->info.startTime - static_cast<std::int64_t>(std::time(nullptr))), 5);
    EXPECT_FALSE(entry->info.submitted);
    ASSERT_NE(list.find(theirs.id()), nullptr);
    EXPECT_EQ(list.find(theirs.id())->info.ownerSid, NobodySid);
    ASSERT_NE(list.find(static_cast<std::uint32_t>(::getpid())), nullptr);
    // No kernel thread is listed.
    for (const auto& [pid, listed] : list.entries()) {
        const auto stat = VL::Platform::ProcStat::read(static_cast<pid_t>(pid));
        if (stat) {
            EXPECT_NE(stat->parentPid, 2) << pid;
        }
        EXPECT_NE(pid, 2u);
    }
    // Every refresh clears all marks first, then marks the owners still listed.
    ASSERT_FALSE(marks.calls.empty());
    EXPECT_EQ(marks.calls.front(), std::make_pair(std::wstring(), false));
    EXPECT_TRUE(marks.has(NobodySid, true));

    theirs.end();
    marks.calls.clear();
    ASSERT_TRUE(list.refresh());
    EXPECT_EQ(list.find(theirs.id()), nullptr);
    EXPECT_NE(list.find(mine.id()), nullptr);
    EXPECT_EQ(marks.calls.front(), std::make_pair(std::wstring(), false));
    EXPECT_TRUE(marks.has(RootSid, true));
    // Nobody stays marked only while another test's process of nobody's is listed.
    bool nobodyListed = false;
    for (const auto& [pid, listed] : list.entries()) nobodyListed = nobodyListed || listed.info.ownerSid == NobodySid;
    EXPECT_EQ(marks.has(NobodySid, true), nobodyListed);
}

TEST(ProcessList, AProcessThatCallsExecveIsANewEntry) {
    VL::Test::PrivateRoot root;
    ProcessList list;
    // The shell replaces itself with sleep once told: same pid, same start time, another image.
    const std::string go = (root.path() / "go").string();
    Child child({"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do /bin/sleep 0.02; done; exec /bin/sleep 60", go});
    child.waitForExec("/usr/bin/dash");
    ASSERT_TRUE(list.refresh());
    auto* entry = list.find(child.id());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->info.ntPath, L"\\Device\\HarddiskVolume1\\usr\\bin\\dash");
    entry->info.submitted = true;
    const auto ticks = entry->startTicks;

    std::ofstream(go).close();
    child.waitForExec("/usr/bin/sleep");
    ASSERT_TRUE(list.refresh());
    entry = list.find(child.id());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->startTicks, ticks);
    EXPECT_EQ(entry->info.ntPath, L"\\Device\\HarddiskVolume1\\usr\\bin\\sleep");
    EXPECT_FALSE(entry->info.submitted) << "the new image is evaluated";
}

TEST(ProcessList, CreationAndExitEventsKeepTrustAndUserMarks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
    VL::Test::PrivateRoot root;
    Marks marks;
    ProcessList list(marks.callback());
    Child parent, child, sibling;
    Child other({"/bin/sleep", "60"}, Nobody);

    list.addNewEntry(0, 0);
    EXPECT_TRUE(list.entries().empty()) << "pid 0 is never listed";
    list.addNewEntry(parent.id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(list.getExtendedTrust(parent.id()), -1) << "the test process is not listed";
    EXPECT_TRUE(marks.has(RootSid, true));

    // The first verdict is recorded, a second one changes nothing.
    EXPECT_TRUE(list.recordVerdict(parent.id(), L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 2, L"R2"));
    EXPECT_FALSE(list.recordVerdict(parent.id(), L"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", 3, L"R3"));
    EXPECT_EQ(list.getExtendedTrust(parent.id()), 2);
    EXPECT_EQ(list.getRuleUUID(parent.id()), L"R2");
    EXPECT_FALSE(list.recordVerdict(9999999, L"A", 2, L"R")) << "not listed";

    // Children take the parent's trust and rule, and have no verdict of their own yet.
    list.addNewEntry(child.id(), parent.id());
    list.addNewEntry(sibling.id(), parent.id());
    EXPECT_EQ(list.getExtendedTrust(child.id()), 2);
    EXPECT_EQ(list.getRuleUUID(child.id()), L"R2");
    EXPECT_TRUE(list.find(child.id())->info.hash.empty());
    std::vector<std::uint32_t> trusted{parent.id(), child.id(), sibling.id()};
    std::sort(trusted.begin(), trusted.end());
    EXPECT_EQ(list.processesWithTrust(2), trusted);

    // A second creation event of a listed process keeps its entry.
    list.addNewEntry(child.id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(list.getExtendedTrust(child.id()), 2);

    // A process that is already gone is not listed.
    Child gone;
    const auto goneId = gone.id();
    gone.end();
    list.addNewEntry(goneId, parent.id());
    EXPECT_EQ(list.find(goneId), nullptr);

    // The user mark goes with the user's last listed process. Its owner is read as it runs
    // now: only once it has exec'd has it surely left root for nobody.
    other.waitForExec("/usr/bin/sleep");
    list.addNewEntry(other.id(), 0);
    EXPECT_TRUE(marks.has(NobodySid, true));
    marks.calls.clear();
    list.erase(child.id());
    list.erase(sibling.id());
    EXPECT_TRUE(marks.calls.empty()) << "root still has a listed process";
    list.erase(other.id());
    EXPECT_EQ(marks.calls, (std::vector<std::pair<std::wstring, bool>>{{NobodySid, false}}));
    list.erase(other.id());
    EXPECT_EQ(marks.calls.size(), 1u) << "erasing what is not listed does nothing";
}

TEST(ProcessList, AReusedPidIsAnotherProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "choosing a pid needs root";
    VL::Test::PrivateRoot root;
    ProcessList list;
    Child parent;
    Child first;
    list.addNewEntry(parent.id(), 0);
    ASSERT_TRUE(list.recordVerdict(parent.id(), L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 2, L"R2"));
    list.addNewEntry(first.id(), 0);
    ASSERT_TRUE(list.recordVerdict(first.id(), L"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", 0, L"R0"));
    const pid_t pid = first.pid();
    first.end();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // another start time
    Child second = Child::withPid(pid);
    if (second.pid() != pid) GTEST_SKIP() << "the kernel did not give the pid again";
    list.addNewEntry(second.id(), parent.id());
    const auto* entry = list.find(second.id());
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->info.hash.empty()) << "the old verdict is not the new process's";
    EXPECT_EQ(entry->info.extendedTrust, 2) << "it takes its own parent's trust";
    EXPECT_EQ(entry->info.extendedRuleUuid, L"R2");
}

TEST(ProcessList, AnUnreadableProcessTableDropsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    VL::Test::PrivateRoot root;
    Marks marks;
    ProcessList list(marks.callback());
    Child child;
    child.waitForExec("/usr/bin/sleep");
    ASSERT_TRUE(list.refresh());
    const std::size_t listed = list.entries().size();
    ASSERT_NE(list.find(child.id()), nullptr);
    marks.calls.clear();

    // On a thread of its own mount namespace, an empty file system hides /proc: for that
    // thread the process table cannot be read. Mounts there never reach the machine.
    std::string skipped;
    bool refreshed = true;
    std::thread hidden([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            skipped = "unshare";
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skipped = "private mounts";
            return;
        }
        if (::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
            skipped = "mount";
            return;
        }
        refreshed = list.refresh();
    });
    hidden.join();
    if (!skipped.empty()) GTEST_SKIP() << "no private mount namespace here (" << skipped << ")";
    EXPECT_FALSE(refreshed);
    EXPECT_EQ(list.entries().size(), listed) << "nothing is purged";
    EXPECT_NE(list.find(child.id()), nullptr);
    // The marks are cleared and set again for the owners still listed.
    ASSERT_FALSE(marks.calls.empty());
    EXPECT_EQ(marks.calls.front(), std::make_pair(std::wstring(), false));
    EXPECT_TRUE(marks.has(RootSid, true));
}

// A process that holds rights the service lacks (a container's first process) hides its image:
// a normal state, logged at DEBUG, never ERROR. Here the service is a child without
// CAP_SYS_PTRACE and some of root's rights, and the process the test itself.
TEST(ProcessList, AProcessWithRightsTheServiceLacksIsNoError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose rights a child can lack";
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!VL::Test::dropCapabilities({CAP_SYS_PTRACE, CAP_NET_RAW, CAP_SYS_NICE})) ::_exit(3);
        VL::Test::LogLines log;
        ProcessList list(nullptr);
        if (!list.refresh()) ::_exit(4);
        const std::wstring line = L"cannot read image path for process PID=" + std::to_wstring(parent) + L" ";
        if (!log.find(line, L"ERROR").empty()) ::_exit(5);
        ::_exit(log.find(line, L"DEBUG").size() == 1 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: capset failed, 4: no refresh, 5: an ERROR line, 6: no DEBUG line";
}

// A process that ended before its creation event was listed (gone, or a zombie) is normal on a
// busy machine: DEBUG, never ERROR.
TEST(ProcessList, AProcessThatEndedBeforeItWasListedIsNoError) {
    for (const bool reaped : {true, false}) {
        Child child({"/bin/true"});
        ASSERT_GT(child.pid(), 0);
        const std::uint32_t pid = child.id();
        if (reaped) {
            child.end();
        } else {
            // A zombie until the end of this case: ended, not yet reaped.
            for (int i = 0; i < 500; ++i) {
                const auto stat = VL::Platform::ProcStat::read(static_cast<pid_t>(pid));
                if (stat && stat->state == 'Z') break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        VL::Test::LogLines log;
        ProcessList list(nullptr);
        list.addNewEntry(pid, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(list.find(pid), nullptr);
        const std::wstring line = L"Couldn't open process for PID=" + std::to_wstring(pid) + L". Error=87";
        EXPECT_TRUE(log.find(line, L"ERROR").empty()) << (reaped ? "gone" : "zombie");
        EXPECT_EQ(log.find(line, L"DEBUG").size(), 1u) << (reaped ? "gone" : "zombie");
    }
}
