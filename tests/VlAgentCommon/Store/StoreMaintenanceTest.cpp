/*
 * Exercises the upkeep of stores: reopening a database to shrink its write-ahead log, rebuilding
 * it, dropping and recreating an index within a write, and grouping writes in savepoints.
 * Reopening and rebuilding need the store's write slot from the shared lock and publish a new
 * version when they succeed. The tests therefore watch the version number, the log size and the
 * slot, and make the operations fail on purpose to see what state the store is left in.
 */
#include <fstream>
#include <optional>
#include <thread>

#include "StoreFixture.h"

namespace {

using namespace VL::Test;
using VL::Store::decideReopen;
using VL::Store::MainStore;
using VL::Store::MainStoreReader;
using VL::Store::MainStoreWriter;
using VL::Store::MonitorStore;
using VL::Store::MonitorStoreWriter;
using VL::Store::ReopenDecision;
using VL::Store::ScanStore;
using VL::Store::ScanStoreReader;
using VL::Store::ScanStoreWriter;

TEST(ReopenDecisionTest, FollowsTheSizeRules)
{
    constexpr unsigned long long kLimit = 5242880;
    struct Case {
        long long readers;
        unsigned long long limit;
        bool rebuilt;
        unsigned long long wal;
        unsigned long long db;
        ReopenDecision expected;
    };
    // Readers come first: with one alive the sizes do not matter. Without readers a limit of 0
    // reopens at once, and otherwise the log must exceed the limit, so 5242880 is not enough but
    // 5242881 is. After a rebuild the log is weighed against the database: at 2000000 bytes of
    // database, logs of 1000000 and 3500000 reopen though both are under the limit, while 2000000
    // and 3000000 do not.
    const std::vector<Case> cases = {
        {1, 0, false, 0, 0, ReopenDecision::OtherReaders},
        {2, kLimit, true, 99999999, 1, ReopenDecision::OtherReaders},
        {0, 0, false, 0, 0, ReopenDecision::Reopen},
        {0, kLimit, false, kLimit, 0, ReopenDecision::UnmetCondition},
        {0, kLimit, false, kLimit + 1, 0, ReopenDecision::Reopen},
        {0, kLimit, true, 1000000, 2000000, ReopenDecision::Reopen},
        {0, kLimit, true, 3000000, 2000000, ReopenDecision::UnmetCondition},
        {0, kLimit, true, 2000000, 2000000, ReopenDecision::UnmetCondition},
        {0, kLimit, true, 3500000, 2000000, ReopenDecision::Reopen},
    };
    for (const Case& c : cases) {
        // The streamed values identify the failing row, since the cases have no names.
        EXPECT_EQ(c.expected, decideReopen(c.readers, c.limit, c.rebuilt, c.wal, c.db))
            << c.readers << " " << c.limit << " " << c.rebuilt << " " << c.wal << " " << c.db;
    }
}

class StoreMaintenanceTest : public StoreFixture {
protected:
    // Enough rows that the WAL holds many pages.
    static void fillScan(ScanStore& store, int rows)
    {
        // All rows go into one write, so the store's version rises once however many rows are
        // asked for.
        ScanStoreWriter writer(store);
        for (int i = 0; i < rows; ++i) {
            auto location = std::make_unique<E::LocationsEntity>(
                E::LocationsEntity{0, L"hash" + std::to_wstring(i), std::wstring(200, L'x'), i, i, L"owner"});
            // A fatal assertion leaves only this helper, not the calling test, and so the row
            // count is checked again by the caller where it matters.
            ASSERT_GT(writer.addOrUpdateEntity(location), 0);
        }
        ASSERT_TRUE(writer.commit());
    }
    unsigned long long walSize(const std::string& file)
    {
        // A log that does not exist counts as 0 bytes instead of throwing.
        std::error_code ec;
        const auto size = std::filesystem::file_size(dir / (file + "-wal"), ec);
        return ec ? 0 : size;
    }
};

TEST_F(StoreMaintenanceTest, ReopeningShrinksTheWalAndRaisesTheVersionByOne)
{
    auto scan = makeStore<ScanStore>("Siftwell.db");
    fillScan(*scan, 2000);
    const unsigned long long before = walSize("Siftwell.db");
    // 2000 rows with a location of 200 characters come to at least 400000 bytes, well above this
    // floor. The floor gives the comparison after reopening something to shrink.
    ASSERT_GT(before, 100000u);
    const std::int32_t version = scan->currentVersion();
    // Both flags start as true, so finding them false proves that the call set them.
    bool otherReaders = true;
    bool unmet = true;
    // No reader is alive and the limit is 0, which is the case that reopens whatever the sizes.
    EXPECT_TRUE(scan->maintainDB(0, false, otherReaders, unmet));
    EXPECT_FALSE(otherReaders);
    EXPECT_FALSE(unmet);
    EXPECT_EQ(version + 1, scan->currentVersion());
    EXPECT_LT(walSize("Siftwell.db"), before / 10);
    // This reader also stays alive for the second half of the test, where it is the one that
    // prevents reopening.
    ScanStoreReader reader(*scan, false);
    EXPECT_EQ(2000, reader.countAll<E::LocationsEntity>());

    // With a reader alive nothing is reopened, whatever the sizes; the checkpoint still runs.
    LogCapture log;
    EXPECT_FALSE(scan->maintainDB(0, false, otherReaders, unmet));
    EXPECT_TRUE(otherReaders);
    // Only the readers are given as the cause; the size flag stays down because sizes were not
    // what decided.
    EXPECT_FALSE(unmet);
    EXPECT_TRUE(log.has(L"Moving frames from WAL to DB"));
    EXPECT_EQ(version + 1, scan->currentVersion());
}

TEST_F(StoreMaintenanceTest, ASmallWalMeetsNoSizeCondition)
{
    auto main = makeStore<MainStore>("main.db");
    {
        MainStoreWriter writer(*main);
        auto row = path(L"u", L"p");
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        ASSERT_TRUE(writer.commit());
    }
    bool otherReaders = true;
    bool unmet = false;
    // A log with one small row is far below 5242880 bytes, so the size condition is what fails.
    EXPECT_FALSE(main->maintainDB(5242880, false, otherReaders, unmet));
    EXPECT_FALSE(otherReaders);
    EXPECT_TRUE(unmet);
    // Right after a rebuild the sizes decide as the table says.
    ASSERT_TRUE(main->rebuildDB());
    // The sizes are taken before the call, which may change them. They are not known in advance,
    // so the expected outcome comes from the same decision function that the table test checks.
    std::error_code ec;
    const auto db = std::filesystem::file_size(dir / "main.db", ec);
    const bool expected = decideReopen(0, 5242880, true, walSize("main.db"), db) == ReopenDecision::Reopen;
    EXPECT_EQ(expected, main->maintainDB(5242880, true, otherReaders, unmet));
    EXPECT_EQ(!expected, unmet);
}

TEST_F(StoreMaintenanceTest, AThreadThatWritesAnotherStoreIsRefused)
{
    auto main = makeStore<MainStore>("main.db");
    auto monitor = makeStore<MonitorStore>("monitor.db");
    // This writer occupies the one slot the thread may hold, so upkeep of the main store is
    // refused at once instead of waiting.
    MonitorStoreWriter writer(*monitor);
    LogCapture log;
    bool otherReaders = true;
    bool unmet = true;
    EXPECT_FALSE(main->maintainDB(0, false, otherReaders, unmet));
    // Being refused the slot is neither of the two reported causes, so both flags are lowered
    // although the call fails.
    EXPECT_FALSE(otherReaders);
    EXPECT_FALSE(unmet);
    EXPECT_FALSE(main->rebuildDB());
    // One warning comes from each of the two refused calls above.
    EXPECT_EQ(2u, log.find(L"couldn't get a write lock", L"WARN").size());
    const std::int32_t version = main->currentVersion();
    // Publishing a version needs the slot as well; without it the call changes nothing.
    main->advanceVersion();
    EXPECT_EQ(version, main->currentVersion());
}

TEST_F(StoreMaintenanceTest, AFailedReopeningReleasesTheSlotAndLeavesTheStoreClosed)
{
    auto scan = makeStore<ScanStore>("Siftwell.db");
    std::ofstream(dir / "plainfile") << "x";
    {
        // The path leads through a regular file, so no registry can exist there and no key can be
        // read. The variable is restored at the end of the block, before the store is initialized
        // again.
        ScopedEnv noKey("VL_REGISTRY_DIR", (dir / "plainfile" / "registry").c_str());
        bool otherReaders = false;
        bool unmet = false;
        // Caught by hand instead of with a macro so that the message can be compared too.
        try {
            scan->maintainDB(0, false, otherReaders, unmet);
            ADD_FAILURE() << "a failed reopening must throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("The Store must be reinitialized!", e.what());
        }
    }
    // The old connection is gone and no new one could be opened, so the store is back in the state
    // before initialization.
    EXPECT_EQ(0u, scan->state());
    EXPECT_EQ(0, scan->currentVersion());
    // A missing key is no reason to move the files aside.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("Siftwell.db.")) << entry.path();
    }
    // A thread that still held a slot would be refused here, so success shows that the failed call
    // gave its slot back.
    EXPECT_TRUE(lock.acquireLock(typeid(VL::DBAdapter::ScanDBAdapter)));
    lock.releaseLock();
    // With the key readable again, the same store object can be initialized a second time.
    ASSERT_TRUE(scan->initialize());
    ScanStoreReader reader(*scan, false);
    EXPECT_EQ(0, reader.countAll<E::InventoryEntity>());
}

TEST_F(StoreMaintenanceTest, AFailedRebuildReleasesTheSlot)
{
    auto main = makeStore<MainStore>("main.db");
    VL::DBAdapter::MainDBAdapter other(&Logger::instance());
    ASSERT_EQ(En::DBCode::OK, other.initialize(widePath(dir / "main.db")));
    // This adapter takes SQLite's write lock on the file without touching the store lock. The
    // rebuild thus gets its slot and fails only at the database.
    ASSERT_EQ(En::DBCode::OK, other.beginTransaction(true));
    LogCapture log;
    const std::int32_t version = main->currentVersion();
    EXPECT_FALSE(main->rebuildDB());
    EXPECT_TRUE(log.has(L"Rebuilding DB. Result = TryAgain.", L"INFO"));
    EXPECT_EQ(version, main->currentVersion());
    // Unlike a failed reopening, a failed rebuild leaves the store open at its old version.
    EXPECT_EQ(1u, main->state());
    EXPECT_TRUE(lock.acquireLock(typeid(VL::DBAdapter::MainDBAdapter)));
    lock.releaseLock();
    ASSERT_EQ(En::DBCode::OK, other.rollbackTransaction());
    EXPECT_TRUE(main->rebuildDB());
}

TEST_F(StoreMaintenanceTest, RebuildKeepsOldReadersAndPublishesANewVersion)
{
    auto main = makeStore<MainStore>("main.db");
    {
        MainStoreWriter writer(*main);
        for (int i = 0; i < 50; ++i) {
            auto row = path(L"u", std::to_wstring(i));
            ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        }
        ASSERT_TRUE(writer.commit());
    }
    // Pins the version with the 50 rows, so it must survive both the deletion and the rebuild.
    MainStoreReader old(*main, false);
    {
        MainStoreWriter writer(*main);
        EXPECT_EQ(50, writer.deleteFiltered<E::PathListsEntity>(L"u"));
        ASSERT_TRUE(writer.commit());
    }
    ASSERT_TRUE(main->rebuildDB());
    MainStoreReader fresh(*main, false);
    // One step comes from the commit of the deletion and one from the rebuild.
    EXPECT_EQ(old.version() + 2, fresh.version());
    EXPECT_EQ(50, old.countAll<E::PathListsEntity>());
    EXPECT_EQ(0, fresh.countAll<E::PathListsEntity>());
    // Two versions are live, hence 2 + 1 = 3.
    EXPECT_EQ(3u, main->liveVersions() + 1);  // old and fresh; the one between closed
}

// The HashLists index is dropped and recreated inside the write: readers never see the table
// without it, and the rebuilt index serves the hash lookup after the commit.
TEST_F(StoreMaintenanceTest, HashListsIndexChangesBelongToTheWrite)
{
    auto main = makeStore<MainStore>("main.db");
    const std::string indexQuery =
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'HashLists_SettingsID_Hash_idx';";
    auto indexes = [&](std::int32_t version) {
        // The query runs on the connection that belongs to the given version. For the uncommitted
        // version that is the writer's own connection, so changes not yet committed show up.
        return rawText(main->getDBAdapterWithAssert(version)->handle(), indexQuery);
    };
    {
        MainStoreWriter writer(*main);
        ASSERT_TRUE(writer.startOptimizationForModification());
        EXPECT_EQ("0", indexes(writer.uncommittedReader().version()));
        // Built in the middle of the write, this reader still gets the committed version, where
        // the index exists.
        MainStoreReader other(*main, false);
        EXPECT_EQ("1", indexes(other.version()));
        auto row = std::make_unique<E::HashListsEntity>(E::HashListsEntity{0, 1, std::wstring(40, L'a'), 1});
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        ASSERT_TRUE(writer.finishOptimizationForModification());
        EXPECT_EQ("1", indexes(writer.uncommittedReader().version()));
        ASSERT_TRUE(writer.commit());
    }
    MainStoreReader fresh(*main, false);
    EXPECT_EQ("1", indexes(fresh.version()));
    // The hash was stored as forty small letters and is looked up as forty capitals, so the lookup
    // has to find it regardless of case.
    EXPECT_NE(nullptr, fresh.selectHashListsEntryIfExists(std::wstring(40, L'A'), 1));
}

// A bulk step's larger page cache lasts as long as its scope within the write.
TEST_F(StoreMaintenanceTest, ABulkStepsPageCacheIsGivenBackAfterIt)
{
    auto main = makeStore<MainStore>("main.db");
    MainStoreWriter writer(*main);
    std::int64_t before = 0;
    // The usual setting is read first, as the test compares with it afterwards instead of assuming
    // a default.
    ASSERT_TRUE(main->writerCacheSetting(before));
    {
        // SQLite reads a negative cache size as KiB, so 65536 appears as -65536 below, which is 64
        // MiB. The larger cache ends with this block, while the write itself goes on.
        MainStoreWriter::PageCache cache(writer, 65536);
        std::int64_t during = 0;
        ASSERT_TRUE(main->writerCacheSetting(during));
        EXPECT_EQ(-65536, during);
        auto row = std::make_unique<E::HashListsEntity>(E::HashListsEntity{0, 1, std::wstring(40, L'b'), 1});
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
    }
    std::int64_t after = 0;
    ASSERT_TRUE(main->writerCacheSetting(after));
    EXPECT_EQ(before, after);
    EXPECT_TRUE(writer.commit());
}

TEST_F(StoreMaintenanceTest, ScanWritesOfOneFileAreKeptOrDroppedTogether)
{
    auto scan = makeStore<ScanStore>("Siftwell.db");
    ScanStoreWriter writer(*scan);
    {
        // Never released, so the end of the block rolls back to the state before the row was
        // added.
        ScanStoreWriter::Savepoint file(writer);
        ASSERT_TRUE(file.isOpen());
        auto inventory = std::make_unique<E::InventoryEntity>(
            E::InventoryEntity{L"H1", 10, En::FileType::Executable, En::SignatureStatus::None});
        // Inventory rows are keyed by their hash, so the call returns that hash and not a number.
        EXPECT_EQ(L"H1", writer.addOrUpdateEntity(inventory));
        EXPECT_NE(nullptr, writer.uncommittedReader().selectEntity<E::InventoryEntity>(L"H1"));
        // Dropped: the file's rows go, nothing else.
    }
    {
        ScanStoreWriter::Savepoint file(writer);
        auto inventory = std::make_unique<E::InventoryEntity>(
            E::InventoryEntity{L"H2", 20, En::FileType::Executable, En::SignatureStatus::Valid});
        EXPECT_EQ(L"H2", writer.addOrUpdateEntity(inventory));
        auto chain = std::make_unique<E::SignaturesEntity>(
            E::SignaturesEntity{0, L"H2", {{L"signer", 1, 2}, {L"issuer", 0, 0}}, false});
        EXPECT_GT(writer.addOrUpdateEntity(chain), 0);
        // Releasing keeps the rows in the surrounding write; they still need the writer's commit
        // to be stored.
        EXPECT_TRUE(file.release());
    }
    EXPECT_EQ(nullptr, writer.uncommittedReader().selectEntity<E::InventoryEntity>(L"H1"));
    EXPECT_NE(nullptr, writer.uncommittedReader().selectEntity<E::InventoryEntity>(L"H2"));
    // One row from each table shows that only the released savepoint left anything behind.
    EXPECT_EQ(1, writer.deleteAll<E::SignaturesEntity>());
    EXPECT_EQ(1, writer.deleteAll<E::InventoryEntity>());
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(-1, writer.deleteAll<E::InventoryEntity>());  // no longer writing: refused, not fatal
}

TEST_F(StoreMaintenanceTest, ASavepointStillOpenAtCommitGoesIntoTheCommit)
{
    auto scan = makeStore<ScanStore>("Siftwell.db");
    {
        ScanStoreWriter writer(*scan);
        // Declared after the writer and so destroyed before it. By then the commit has ended the
        // transaction, and the destructor must not take the row back.
        ScanStoreWriter::Savepoint file(writer);
        auto inventory = std::make_unique<E::InventoryEntity>(
            E::InventoryEntity{L"H3", 30, En::FileType::Executable, En::SignatureStatus::None});
        EXPECT_EQ(L"H3", writer.addOrUpdateEntity(inventory));
        ASSERT_TRUE(writer.commit());
    }
    ScanStoreReader reader(*scan, false);
    EXPECT_NE(nullptr, reader.selectEntity<E::InventoryEntity>(L"H3"));
}

}  // namespace
