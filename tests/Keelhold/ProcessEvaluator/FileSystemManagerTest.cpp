/*
 * Feeds file events to FileSystemManager and checks which rows reach the trusted hashes table and
 * which log lines are written. Events are queued with pushFileEvent and worked off by
 * fileEventWorker, which the Collector runs on its own thread until it is stopped; one test calls
 * the worker directly. An immediate file of trust 2 is recorded once it can be opened, whereas
 * files of trust 3 are held back until the end item of their process arrives. Because of the
 * second thread, tests wait for an empty queue, a log line or the join before they look at
 * results.
 */
#include "EvaluationFixture.h"

#include "Keelhold/ProcessEvaluator/FileSystemManager.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Process/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

using VL::ProcessEvaluator::FileSystemManager;
using VL::ProcessProvider::FileEvent;
using VL::Test::hashOf;
using VL::Test::ntPath;
using VL::Test::writeImage;

namespace {

using Row = VL::Test::Ent::TrustedHashesEntity;
using Trust = VL::Enums::ExtendedTrust;

FileEvent fileItem(const std::filesystem::path& file, std::int32_t trust, const std::wstring& rule, bool immediate)
{
    FileEvent e;
    e.processId = 1234;
    e.path = ntPath(file);
    e.extendedTrust = trust;
    e.extendedRuleUUID = rule;
    e.requestType = FileEvent::FILE_OPENED;
    e.immediate = immediate;
    e.firstFailureTime = 77;  // cleared by pushFileEvent
    e.lastAttemptTime = 78;
    return e;
}

// Carries trust and rule as a file item does. With trust 3 it makes the worker record what has
// been collected; with trust 1 the collected files stay as they are.
FileEvent endItem(std::int32_t trust, const std::wstring& rule)
{
    FileEvent e;
    e.processId = 0;
    e.extendedTrust = trust;
    e.extendedRuleUUID = rule;
    e.requestType = FileEvent::PROCESS_END;
    return e;
}

FileEvent reinitItem()
{
    FileEvent e;
    // Marked by a special process id; the other fields keep their defaults.
    e.processId = FileEvent::DRIVER_REINIT_ITEM;
    return e;
}

// The collector on its own thread, stopped and joined at the end.
class Collector {
public:
    // The thread starts in the initializer list and uses manager at once, so manager has to be
    // declared before _thread.
    Collector() : _thread([this] { manager.fileEventWorker(); }) {}
    ~Collector() { finish(); }
    void finish()
    {
        // Makes a second call do nothing, since tests call finish() themselves and the destructor
        // calls it again.
        if (!_thread.joinable()) return;
        // Items queued before the stop are still worked off, and the join returns once the worker
        // is done with them. Joining first would wait for a worker that has not been told to end.
        manager.stop();
        _thread.join();
    }
    // Measures the limit with the steady clock, so a test that fixes Clock does not freeze it. An
    // empty queue says that no item is waiting, so where the result of the last item matters,
    // tests also wait for a log line or call finish().
    bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (manager.queuedCount() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    FileSystemManager manager;

private:
    std::thread _thread;
};

Row row(const std::wstring& hash, const std::wstring& rule, Trust trust) { return Row{0, hash, rule, trust}; }

// Rows without their ids, in insert order.
std::vector<Row> rowsOf(const VL::Test::TestStores& stores)
{
    auto rows = stores.trustedHashes();
    // row() builds its expectations with id 0, so the ids from the database are cleared to make
    // the rows comparable.
    for (auto& r : rows) r.TrustedHashID = 0;
    return rows;
}

class FileSystemManagerTest : public ::testing::Test {
protected:
    VL::Test::LogLines log;
    VL::Test::TestStores stores;
};

}  // namespace

TEST_F(FileSystemManagerTest, ImmediateFilesOfTrustedProcessesBecomeTrustedHashes)
{
    const auto a = stores.dir / "a.exe";
    const auto plain = stores.dir / "notes.txt";
    const auto untrusted = stores.dir / "other.exe";
    const auto noRule = stores.dir / "norule.exe";
    writeImage(a, "a");
    std::ofstream(plain) << "just text";
    writeImage(untrusted, "untrusted");
    writeImage(noRule, "norule");
    {
        Collector collector;
        collector.manager.pushFileEvent(fileItem(a, 2, L"rule-2", true));
        collector.manager.pushFileEvent(fileItem(plain, 2, L"rule-2", true));            // not an image
        collector.manager.pushFileEvent(fileItem(untrusted, -1, L"", true));             // no trust
        collector.manager.pushFileEvent(fileItem(noRule, 2, L"", true));                 // no rule: skipped
        collector.manager.pushFileEvent(fileItem(stores.dir / "gone.exe", 2, L"rule-2", true));
        // Joins the worker before the checks, so that the five items are done and the counts below
        // are final.
        collector.finish();
    }
    EXPECT_EQ(rowsOf(stores), (std::vector<Row>{row(hashOf(a), L"rule-2", Trust::TrustLevelHigh)}));
    EXPECT_EQ(log.matching(L"We had to wait 0 s.").size(), 3u);  // a, norule and other are images
    EXPECT_EQ(log.matching(L"Result=1").size(), 1u);
    EXPECT_EQ(log.matching(L"Trust=\"trust-level-high\"").size(), 1u);
    // One line although two hashed images go unrecorded, so one of them is turned away earlier,
    // without this message.
    EXPECT_EQ(log.matching(L"Not adding Trusted File").size(), 1u);
    EXPECT_EQ(log.matching(L"cannot read open file and this file needs to be ignored").size(), 1u);
}

TEST_F(FileSystemManagerTest, TrustThreeCollectionEndsWithTheProcess)
{
    const auto a = stores.dir / "a.exe";
    const auto b = stores.dir / "b.dll";
    const auto c = stores.dir / "c.exe";
    writeImage(a, "a");
    writeImage(b, "b");
    writeImage(c, "c");
    {
        Collector collector;
        // A trust-3 process that ends with nothing collected.
        collector.manager.pushFileEvent(endItem(3, L"rule-3"));
        collector.manager.pushFileEvent(fileItem(a, 3, L"rule-3", false));
        collector.manager.pushFileEvent(fileItem(b, 3, L"rule-3", false));
        // Without this wait the table could be empty just because a and b had not been handled
        // yet, and the next check would prove nothing.
        ASSERT_TRUE(collector.waitIdle());
        EXPECT_TRUE(stores.trustedHashes().empty());  // nothing before the end
        collector.manager.pushFileEvent(endItem(1, L"ignored"));  // an untrusted end changes nothing
        // A re-initialisation drops what was collected; the count goes on.
        collector.manager.pushFileEvent(reinitItem());
        // Two opens of c, then the end: c once (the second insert fails).
        collector.manager.pushFileEvent(fileItem(c, 3, L"rule-3", false));
        collector.manager.pushFileEvent(fileItem(c, 3, L"rule-3", false));
        collector.manager.pushFileEvent(endItem(3, L"rule-3"));
        // Collected when the collector stops: dropped.
        collector.manager.pushFileEvent(fileItem(a, 3, L"rule-3", false));
        collector.finish();
    }
    EXPECT_EQ(rowsOf(stores), (std::vector<Row>{row(hashOf(c), L"rule-3", Trust::TrustLevelVeryHigh)}));
    EXPECT_EQ(log.matching(L"Result=1").size(), 1u);
    // Duplicates are not filtered while collecting: both opens of c reach the insert at the end,
    // and one of them yields Result=0.
    EXPECT_EQ(log.matching(L"Result=0").size(), 1u);
    EXPECT_EQ(log.matching(L"***** Collect file events >>>").size(), 2u);  // not after the re-initialisation
    EXPECT_EQ(log.matching(L"***** Collect file events END, <<<").size(), 2u);
    // a and b before the re-initialisation and c twice after it make 4, although a and b
    // themselves were dropped. As the count does not return to 0 in between, c does not write a
    // new start line.
    EXPECT_EQ(log.matching(L"***** Collect file events END, count=4, <<<").size(), 1u);
    EXPECT_EQ(log.matching(L"We have 2 file system modifications which will be ignored, because of driver reinitialization.")
                  .size(),
              1u);
    EXPECT_EQ(log.matching(L"We have 1 file system modifications which will be ignored, because the FileSystemManager was terminated.")
                  .size(),
              1u);
}

TEST_F(FileSystemManagerTest, ItemsBehindTheStopAreHashedWithoutRetries)
{
    const auto a = stores.dir / "a.exe";
    const auto untrusted = stores.dir / "u.exe";
    const auto locked = stores.dir / "locked.exe";
    writeImage(a, "a");
    writeImage(untrusted, "u");
    writeImage(locked, "locked");
    // An open write descriptor is what makes the file count as locked. It has to stay open until
    // the worker has returned.
    const int writer = ::open(locked.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    FileSystemManager manager;
    manager.stop();
    manager.pushFileEvent(fileItem(a, 2, L"rule-2", true));
    manager.pushFileEvent(fileItem(untrusted, -1, L"", true));
    manager.pushFileEvent(fileItem(locked, 2, L"rule-2", true));
    manager.pushFileEvent(endItem(3, L"rule-3"));
    // Runs on the test's own thread. As stop() came first, the worker empties the queue and
    // returns; an item that was put back for later tries would keep this call from ending.
    manager.fileEventWorker();
    ::close(writer);
    EXPECT_EQ(manager.queuedCount(), 0u);
    EXPECT_EQ(rowsOf(stores), (std::vector<Row>{row(hashOf(a), L"rule-2", Trust::TrustLevelHigh)}));
    // Zero seconds, because the file is given up at its first failure instead of being queued
    // again.
    EXPECT_EQ(log.matching(L"We couldn't open \"" + ntPath(locked) + L"\" for 0 s, so we will ignore it.").size(), 1u);
}

TEST_F(FileSystemManagerTest, LockedFilesAreRetriedUntilFreeOrPastTheHorizon)
{
    const std::int64_t start = 1'800'000'000;
    // Time stands still between the calls of setCurrent, which makes the logged waits exact.
    VL::Platform::Clock::setCurrent(VL::Platform::FixedClock::atSeconds(start));
    const auto freed = stores.dir / "freed.exe";
    const auto stuck = stores.dir / "stuck.exe";
    const auto stuckText = stores.dir / "stuck.txt";
    writeImage(freed, "freed");
    writeImage(stuck, "stuck");
    writeImage(stuckText, "text");
    // The trusted process that writes `freed` keeps it open until it ends.
    const auto before = std::filesystem::file_size(freed);
    // The shell opens the file for appending as descriptor 3, and exec hands that descriptor on to
    // the sleep that replaces the shell. The file therefore stays locked until the process is
    // stopped.
    VL::Test::ChildProcess freedWriter(
        {"/bin/sh", "-c", "exec 3>>'" + freed.string() + "'; printf ' written' >&3; exec sleep 30"});
    // The growth shows that the child has the file open; without this wait the first attempt could
    // come too early and succeed. The loop gives up after 500 pauses of 10 ms, about five seconds.
    for (int i = 0; i < 500 && std::filesystem::file_size(freed) == before; ++i) ::usleep(10000);
    ASSERT_GT(std::filesystem::file_size(freed), before);
    const int stuckWriter = ::open(stuck.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int textWriter = ::open(stuckText.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(stuckWriter, 0);
    ASSERT_GE(textWriter, 0);
    {
        Collector collector;
        collector.manager.pushFileEvent(fileItem(freed, 2, L"rule-2", true));
        collector.manager.pushFileEvent(fileItem(stuck, 2, L"rule-2", true));
        // Locked without an executable extension: dropped at once.
        collector.manager.pushFileEvent(fileItem(stuckText, 2, L"rule-2", true));
        // Awaited while the clock still shows the start, which shows that the text file is not
        // kept until the horizon.
        ASSERT_TRUE(log.waitFor(L"cannot read open file and this file needs to be ignored: \"" + ntPath(stuckText)));

        // Ten seconds later the writer of one file closes it: it is hashed on its next try.
        VL::Platform::Clock::setCurrent(VL::Platform::FixedClock::atSeconds(start + 10));
        freedWriter.stop();
        // Has to be seen before the clock jumps again, or the line could name a longer wait and
        // the file could itself be past the horizon.
        ASSERT_TRUE(log.waitFor(L"File event received: \"" + ntPath(freed) + L"\". We had to wait 10 s."));
        ASSERT_TRUE(log.waitFor(L"Result=1"));

        // Past the horizon the other one is given up.
        const std::int64_t beyond = start + FileSystemManager::RETRY_HORIZON_SECONDS + 1;
        VL::Platform::Clock::setCurrent(VL::Platform::FixedClock::atSeconds(beyond));
        ASSERT_TRUE(log.waitFor(L"We couldn't open \"" + ntPath(stuck) + L"\" for 600001 s, so we will ignore it."));
        EXPECT_TRUE(collector.waitIdle());
        collector.finish();
    }
    ::close(stuckWriter);
    ::close(textWriter);
    VL::Platform::Clock::setCurrent(nullptr);
    // The expected hash is computed here, after the child has appended its text, so it covers the
    // content that the retry found.
    EXPECT_EQ(rowsOf(stores), (std::vector<Row>{row(hashOf(freed), L"rule-2", Trust::TrustLevelHigh)}));
    // Retries of the stuck file kept at least a second apart.
    EXPECT_LE(log.matching(L"MyNtCreateFile failed").size(), 40u);
}

TEST_F(FileSystemManagerTest, LogTrustedFileSkipsWhatCannotBeARow)
{
    const std::wstring good(40, L'A');
    struct Case {
        std::wstring hash;
        std::wstring rule;
        std::int32_t trust;
        bool recorded;
    };
    // A row needs a hash of exactly 40 hex digits, a rule that is not empty and a trust that can
    // be recorded, here 2 or 3. The entry ending in G has the right length but a digit that is not
    // hex.
    const Case cases[] = {
        {good, L"r", 2, true},
        {std::wstring(40, L'b'), L"r", 3, true},
        {L"", L"r", 2, false},
        {std::wstring(39, L'A'), L"r", 2, false},
        {std::wstring(39, L'A') + L"G", L"r", 2, false},
        {good, L"", 2, false},
        {good, L"r", 0, false},
        {good, L"r", -1, false},
        {good, L"r", 4, false},
    };
    std::size_t rows = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(FileSystemManager::isRecordable(c.hash, c.rule, c.trust), c.recorded);
        FileSystemManager::logTrustedFile(c.hash, c.rule, c.trust);
        if (c.recorded) ++rows;
        // The count rises to 2 with the first two cases and then stays there, so a rejected call
        // is also shown to leave the earlier rows alone.
        EXPECT_EQ(stores.trustedHashes().size(), rows);
    }
    EXPECT_EQ(log.matching(L"Not adding Trusted File").size(), 7u);
    EXPECT_EQ(stores.trustedHashes().back().Hash, std::wstring(40, L'B'));  // stored in upper case
}

// A user swaps a trusted writer's new file for a FIFO or a link to a program of their own, or
// its folder for a link: nothing of it is recorded, nothing blocks the collector, and what the
// trusted process really wrote afterwards still is.
TEST_F(FileSystemManagerTest, WhatATrustedWritersPathNamesInsteadOfAFileIsNeverHashed)
{
    const auto own = stores.dir / "users-own.exe";
    writeImage(own, "the user's own program");
    const auto fifo = stores.dir / "fifo.exe";
    // Opening a FIFO for reading normally blocks until a writer appears. Nothing writes to this
    // one, so a plain open would hang the worker.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = stores.dir / "link.exe";
    std::filesystem::create_symlink(own, link);
    const auto zero = stores.dir / "zero.exe";
    // Reading /dev/zero has no end, so hashing through this link would not finish.
    std::filesystem::create_symlink("/dev/zero", zero);
    std::filesystem::create_directory(stores.dir / "real");
    writeImage(stores.dir / "real" / "inner.exe", "inner");
    // The file reached through this link is a regular image. The link is its folder, so looking at
    // the last part of the path would not be enough to turn it down.
    std::filesystem::create_directory_symlink(stores.dir / "real", stores.dir / "linked");
    const auto written = stores.dir / "written.exe";
    writeImage(written, "written");
    {
        Collector collector;
        for (const auto& path : {fifo, link, zero, stores.dir / "linked" / "inner.exe"})
            collector.manager.pushFileEvent(fileItem(path, 2, L"rule-2", true));
        collector.manager.pushFileEvent(fileItem(written, 2, L"rule-2", true));
        // An empty queue could still mean that the last item is being hashed, so the log line of
        // its insert is awaited too. That item was pushed last, and its row shows that the worker
        // got past the four before it.
        if (!collector.waitIdle(std::chrono::seconds(10)) || !log.waitFor(L"Result=1")) {
            // Let a blocked collector go before failing.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // Opening the write end releases a reader that is stuck on the FIFO, and it stays open
            // until the join is over. With O_NONBLOCK the open fails instead of blocking if there
            // is no reader, hence the check before closing.
            collector.finish();
            if (writer >= 0) ::close(writer);
            FAIL() << "the collector did not get past the swapped paths";
        }
        collector.finish();
    }
    EXPECT_EQ(rowsOf(stores), (std::vector<Row>{row(hashOf(written), L"rule-2", Trust::TrustLevelHigh)}));
    // One line for each of the four swapped paths: the FIFO, the two links and the file behind the
    // linked folder.
    EXPECT_EQ(log.matching(L"cannot read open file and this file needs to be ignored").size(), 4u);
}
