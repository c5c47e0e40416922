// Execution control without the driver: the process-wide record's polling monitor over the
// whole machine, the real evaluation and stores. Its policy denies only the test's own
// fixtures' hash, lockdown off, so no other process of the machine is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "Platform/Text/Utf.h"
#include "e2e/RoadWorld.h"

using namespace VL::Test::Road;

namespace {

// The monitor's thread over its pool, stopped and joined at the end, with a bound.
class MonitorRun {
public:
    MonitorRun() : _monitor(*VL::Core::ServiceGlobals::instance().processMonitor)
    {
        _monitor.activate();
        _monitor.start();
        _loop = std::async(std::launch::async, [this] { _monitor.waitOnEventLoop(); });
    }
    ~MonitorRun() { stop(); }
    // True when the loop ended within `limit` of being asked to.
    bool stop(std::chrono::milliseconds limit = 10s)
    {
        if (!_loop.valid()) return _stopped;
        _monitor.shutdown();
        _stopped = _loop.wait_for(limit) == std::future_status::ready;
        if (_stopped) _loop.get();
        _monitor.stop();
        return _stopped;
    }

private:
    VL::ProcessListManager::ProcessMonitor& _monitor;
    std::future<void> _loop;
    bool _stopped = false;
};

}  // namespace

class MonitorRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (::geteuid() == 0) root = new RoadRoot();
    }
    static void TearDownTestSuite() { delete root; }
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the monitor ends processes and reads every process: needs root";
        ASSERT_TRUE(root->opened);
    }

    static std::vector<Ent::EventsEntity> eventsOf(const std::wstring& hash)
    {
        std::vector<Ent::EventsEntity> rows;
        for (const auto& row : storedEvents())
            if (row.FileHash == hash) rows.push_back(row);
        return rows;
    }

    static inline RoadRoot* root = nullptr;
};

TEST_F(MonitorRoad, ADeniedProcessIsEnded)
{
    const auto file = root->path() / "denied-sleep";
    const std::wstring hash = uniqueProgram("/bin/sleep", file, "monitor");
    writePolicy(false, {{L"deny-rule", En::PolicyRuleType::DenyExecution, En::ExtendedTrust::Undefined, hash}});

    MonitorRun monitor;
    Program denied({file.string(), "30"});
    Program other({"/bin/sleep", "30"});
    EXPECT_EQ(denied.execError(), 0);
    const int ended = denied.waitEnd(10000ms);
    const int otherEnded = other.waitEnd(0ms);
    EXPECT_TRUE(monitor.stop());

    EXPECT_EQ(ended, 128 + SIGKILL);
    EXPECT_EQ(otherEnded, -1) << "a process that no rule denies runs on";
    const auto rows = eventsOf(hash);
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        EXPECT_EQ(row.AppliedAction, En::ClientEventAction::DeniedExecution);
        EXPECT_EQ(row.AppliedRule, L"deny-rule");
    }
}

// Whatever a program's path names by the time of the poll, the image it runs is judged: a
// denied program whose file is unlinked, renamed over with an allowed file or replaced by a
// link to /dev/zero is ended, and a FIFO in place of a running program's file stops nothing.
TEST_F(MonitorRoad, TheRunningImageIsJudgedWhateverItsPathNamesNow)
{
    const auto dir = root->path() / "swaps";
    std::filesystem::create_directories(dir);
    const std::wstring deniedHash = uniqueProgram("/bin/sleep", dir / "denied", "swapped");
    uniqueProgram("/bin/sleep", dir / "allowed", "allowed");
    uniqueProgram("/bin/sleep", dir / "fifo", "replaced by a fifo");
    writePolicy(false, {{L"deny-rule", En::PolicyRuleType::DenyExecution, En::ExtendedTrust::Undefined, deniedHash}});
    for (const char* name : {"unlinked", "renamed-over", "to-dev-zero"})
        std::filesystem::copy_file(dir / "denied", dir / name);

    // All of them start, and their paths change, before the monitor's first look.
    Program unlinked({(dir / "unlinked").string(), "60"});
    Program renamedOver({(dir / "renamed-over").string(), "60"});
    Program toDevZero({(dir / "to-dev-zero").string(), "60"});
    Program fifo({(dir / "fifo").string(), "60"});
    for (Program* p : {&unlinked, &renamedOver, &toDevZero, &fifo}) ASSERT_EQ(p->execError(), 0);
    std::filesystem::remove(dir / "unlinked");
    std::filesystem::rename(dir / "allowed", dir / "renamed-over");
    std::filesystem::remove(dir / "to-dev-zero");
    std::filesystem::create_symlink("/dev/zero", dir / "to-dev-zero");
    std::filesystem::remove(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

    MonitorRun monitor;
    // The first pass judges every process of the machine first (lower pids): on a loaded
    // machine that takes a while.
    EXPECT_EQ(unlinked.waitEnd(60s), 128 + SIGKILL);
    EXPECT_EQ(renamedOver.waitEnd(10s), 128 + SIGKILL);
    EXPECT_EQ(toDevZero.waitEnd(10s), 128 + SIGKILL);
    // The monitor goes on: a denied start after all that is ended too.
    Program later({(dir / "denied").string(), "60"});
    EXPECT_EQ(later.waitEnd(10s), 128 + SIGKILL);
    EXPECT_EQ(fifo.waitEnd(0ms), -1) << "an allowed program runs on";
    const bool stopped = monitor.stop();
    if (!stopped) {
        // Let a blocked open go, so the test can end.
        const int writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        monitor.stop(60s);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(stopped) << "the monitor did not stop in time";

    // The path shown is still the one the program was started from.
    const auto rows = eventsOf(deniedHash);
    for (const char* name : {"unlinked", "renamed-over", "to-dev-zero"}) {
        const std::wstring tail = std::wstring(L"\\") + VL::Platform::Text::fromUtf8(name);
        bool found = false;
        for (const auto& row : rows)
            found |= row.FileLocation.size() > tail.size() &&
                     row.FileLocation.compare(row.FileLocation.size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_TRUE(found) << name;
    }
}
