// The polling monitor over the real process table: blocked processes end through the pidfd
// taken with their request, never a process that got the pid later.
#include "support/LogLines.h"
#include "support/Eventually.h"
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Keelhold/ProcessListManager/Children.h"
#include "Keelhold/ProcessListManager/ProcessMonitor.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "support/TempDir.h"

using VL::ProcessListManager::ProcessMonitor;
using VL::ProcessProvider::ProcessEvent;
using VL::Test::Child;
using namespace std::chrono_literals;

namespace {

using VL::Test::eventually;

using VL::Test::LogLines;

// Blocks the processes it is told to, allows every other one; a held pid waits for release.
class Evaluation {
public:
    void block(std::uint32_t pid) {
        std::lock_guard lock(_mutex);
        _blocked.insert(pid);
    }
    // One pid can be held at a time, and once release() has run _released stays true, so a later
    // hold() no longer makes a request wait.
    void hold(std::uint32_t pid) {
        std::lock_guard lock(_mutex);
        _held = pid;
    }
    void release() {
        {
            std::lock_guard lock(_mutex);
            _released = true;
        }
        // Notified after the mutex is dropped, so the woken evaluation can take it at once.
        _changed.notify_all();
    }
    // Files the request first and the result last: a non-empty results(pid) therefore means the
    // verdict was already delivered, while requests(pid) merely shows that an evaluation began.
    void operator()(const ProcessEvent& e) {
        const auto pid = static_cast<std::uint32_t>(e.processId);
        bool blocked = false;
        {
            std::unique_lock lock(_mutex);
            _requests[pid].push_back(e);
            if (_held == pid && !_released) {
                _waiting = true;
                _changed.notify_all();
                // Waiting gives up the mutex, which lets the test call waitingForRelease() and
                // release() meanwhile. After ten seconds the evaluation goes on unreleased, so a
                // broken test cannot hang.
                _changed.wait_for(lock, 10s, [&] { return _released; });
                _held = 0;
            }
            blocked = _blocked.count(pid) != 0;
        }
        // The reply runs without the mutex, so a slow termination does not stall a test that polls
        // the results.
        const bool delivered = e.reply(e, blocked, {});
        std::lock_guard lock(_mutex);
        _results[pid].push_back(delivered);
    }
    bool waitingForRelease() {
        std::lock_guard lock(_mutex);
        return _waiting;
    }
    std::vector<ProcessEvent> requests(std::uint32_t pid) {
        std::lock_guard lock(_mutex);
        // Hands out a copy, as workers may still append. A pid not seen yet gets an empty entry,
        // so callers can ask before a request exists.
        return _requests[pid];
    }
    std::vector<bool> results(std::uint32_t pid) {
        std::lock_guard lock(_mutex);
        return _results[pid];
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::set<std::uint32_t> _blocked;
    std::uint32_t _held = 0;
    bool _released = false;
    bool _waiting = false;
    std::map<std::uint32_t, std::vector<ProcessEvent>> _requests;
    std::map<std::uint32_t, std::vector<bool>> _results;
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "ends processes and chooses pids: needs root";
    }
    VL::Test::PrivateRoot root;
    Evaluation evaluation;
    // Declared after evaluation and so destroyed before it, because the callback refers to that
    // member.
    ProcessMonitor monitor{[this](const ProcessEvent& e) { evaluation(e); }};
};

}  // namespace

TEST_F(MonitorTest, ABlockedProcessIsEndedByThePollingLoop) {
    LogLines log;
    Child blocked, allowed;
    const std::uint32_t blockedPid = blocked.id();
    // Both children must have reached their final image before monitoring starts: the checks below
    // expect exactly one request, carrying the path of sleep.
    blocked.waitForExec("/usr/bin/sleep");
    allowed.waitForExec("/usr/bin/sleep");
    evaluation.block(blocked.id());
    monitor.activate();
    monitor.start();
    std::thread loop([&] { monitor.waitOnEventLoop(); });

    EXPECT_TRUE(eventually([&] { return !blocked.running(); }));
    EXPECT_EQ(blocked.endedBySignal(), SIGKILL);
    // Wait for the verdict first; a child still running before its evaluation would prove nothing.
    EXPECT_TRUE(eventually([&] { return !evaluation.results(allowed.id()).empty(); }));
    EXPECT_TRUE(allowed.running());
    // The loop thread has to be told to leave waitOnEventLoop() before the join, or the join would
    // wait forever.
    monitor.shutdown();
    loop.join();
    monitor.stop();

    const auto requests = evaluation.requests(blockedPid);
    ASSERT_EQ(requests.size(), 1u) << "one request per process image";
    const ProcessEvent& r = requests[0];
    EXPECT_EQ(r.parentProcessId, 0u);
    EXPECT_FALSE(r.fromDriver);
    EXPECT_EQ(r.inheritedTrust, -1);
    EXPECT_TRUE(r.inheritedRuleUUID.empty());
    EXPECT_FALSE(r.newProcess);
    EXPECT_EQ(r.imagePath, L"\\Device\\HarddiskVolume1\\usr\\bin\\sleep");
    // The stored copy shares its handle with the event that was answered, so the close made there
    // shows up here.
    ASSERT_TRUE(r.fileHandle);
    EXPECT_FALSE(r.fileHandle->isOpen()) << "the verdict closes the image";
    EXPECT_EQ(evaluation.results(blockedPid), std::vector<bool>{true});
    EXPECT_TRUE(log.has(L"Process has been terminated successfully, PID=" + std::to_wstring(blockedPid)));
}

// Drives the monitor by hand, without a loop thread: refresh() lists the processes and
// processEvent() turns the listing into requests, so the pid can change hands at chosen points
// between the two and during an evaluation.
TEST_F(MonitorTest, AReusedPidIsNeverEnded) {
    LogLines log;
    monitor.activate();
    monitor.start();
    const auto requestsFor = [&](pid_t pid) { return evaluation.requests(static_cast<std::uint32_t>(pid)).size(); };

    // Listed, then replaced before its request is made: the lookup finds another process.
    Child first;
    first.waitForExec("/usr/bin/sleep");
    const pid_t pid = first.pid();
    ASSERT_TRUE(monitor.refresh());
    first.end();
    std::this_thread::sleep_for(30ms);  // another start time
    Child second = Child::withPid(pid);
    if (second.pid() != pid) GTEST_SKIP() << "the kernel did not give the pid again";
    second.waitForExec("/usr/bin/sleep");
    // The pid is blocked from here to the end of the test, so a request wrongly made for the
    // second process would end it.
    evaluation.block(static_cast<std::uint32_t>(pid));
    monitor.processEvent();
    // An absent request cannot be waited for; the pause gives a wrong one time to appear.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(requestsFor(pid), 0u);
    EXPECT_TRUE(second.running());

    // Its own entry after the refresh; replaced while its evaluation runs: the verdict goes
    // to the pidfd of the process it was made for, which is gone.
    evaluation.hold(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(monitor.refresh());
    monitor.processEvent();
    // The request now exists and its verdict does not, which is the moment the process must be
    // replaced.
    ASSERT_TRUE(eventually([&] { return evaluation.waitingForRelease(); }));
    second.end();
    std::this_thread::sleep_for(30ms);
    Child third = Child::withPid(pid);
    if (third.pid() != pid) GTEST_SKIP() << "the kernel did not give the pid again";
    third.waitForExec("/usr/bin/sleep");
    evaluation.release();
    ASSERT_TRUE(eventually([&] { return !evaluation.results(static_cast<std::uint32_t>(pid)).empty(); }));
    EXPECT_EQ(evaluation.results(static_cast<std::uint32_t>(pid)), std::vector<bool>{true})
        << "a process that is already gone is no failure";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(third.running()) << "the new process with the old pid lives";
    EXPECT_FALSE(log.has(L"terminated successfully, PID=" + std::to_wstring(pid)));
    EXPECT_FALSE(log.has(L"Failed to terminate"));

    // Its own request ends it.
    ASSERT_TRUE(monitor.refresh());
    // This evaluation passes straight through, since the hold was cleared and _released is still
    // true.
    monitor.processEvent();
    EXPECT_TRUE(eventually([&] { return !third.running(); }));
    // One request for the second process and one for the third; the stale listing of the first
    // added none.
    EXPECT_EQ(requestsFor(pid), 2u);
    // The process can be gone before the line is written, so the log is polled too.
    EXPECT_TRUE(eventually([&] { return log.has(L"terminated successfully, PID=" + std::to_wstring(pid)); }));
    monitor.stop();
}

TEST_F(MonitorTest, ATerminationThatFailsIsLoggedAndReported) {
    LogLines log;
    Child child;
    child.waitForExec("/usr/bin/sleep");
    // Opened while still root. That does not help the thread below, as the right to signal is
    // checked when the signal is sent.
    const auto handle = VL::Platform::ProcessHandle::open(child.pid());
    ASSERT_TRUE(handle);
    // A thread of its own that is no longer root may not signal root's processes. Only the
    // calling thread changes its ids (the raw system call, not the process-wide wrapper).
    bool changed = false;
    // Starts as true, so the false expected below can come from reply() alone.
    bool result = true;
    std::thread unprivileged([&] {
        changed = ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0;
        if (changed) result = monitor.reply(handle, true);
    });
    // Both flags are plain bools; the join makes them safe to read here.
    unprivileged.join();
    if (!changed) GTEST_SKIP() << "cannot change a thread's ids here";
    EXPECT_FALSE(result);
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(log.has(L"Failed to terminate the blocked process PID=" + std::to_wstring(child.pid())));
}
