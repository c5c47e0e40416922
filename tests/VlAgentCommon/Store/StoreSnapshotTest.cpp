/*
 * Checks what readers and writers of a store see of each other. A reader is bound to the version
 * current when it was built, a commit publishes the next version, and an old version closes when
 * its last reader leaves. Around that cycle the tests cover updating and deleting rows, the limit
 * of one writer for each thread, the registered default store, a publication that fails, and
 * termination while readers or writers remain. Misuse that ends the process is checked in death
 * tests at the end.
 */
#include <fstream>
#include <optional>

#include "StoreFixture.h"

namespace {

using namespace VL::Test;
using VL::Store::MainStore;
using VL::Store::MainStoreReader;
using VL::Store::MainStoreWriter;
using VL::Store::MonitorStore;
using VL::Store::MonitorStoreWriter;

class StoreSnapshotTest : public StoreFixture {
protected:
    void SetUp() override { main = makeStore<MainStore>("main.db"); }
    // Counts the path rows of user "u" that this reader's version shows, the yardstick of the
    // visibility tests.
    static std::size_t paths(const MainStoreReader& r) { return r.selectFiltered<E::PathListsEntity>(L"u").size(); }
    // As a member of the derived class it is destroyed before the fixture's lock and directory,
    // which it uses.
    std::unique_ptr<MainStore> main;
};

TEST_F(StoreSnapshotTest, ReadersSeeTheLastCommitBeforeTheyWereBuilt)
{
    // Initialization publishes version 1, and the version numbers in the tests below count from
    // there.
    EXPECT_EQ(1, main->currentVersion());
    MainStoreReader before(*main, false);
    // Optional so that it can be built in the middle of the write and still outlive the writer.
    std::optional<MainStoreReader> during;
    {
        MainStoreWriter writer(*main);
        auto row = path(L"u", L"C:\\a");
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        EXPECT_EQ(nullptr, row);  // consumed
        // The write has two views: the uncommitted one includes its own row, the committed one
        // stays at the version from before the write.
        EXPECT_EQ(1u, paths(writer.uncommittedReader()));
        EXPECT_EQ(0u, paths(writer.committedReader()));
        during.emplace(*main, false);
        EXPECT_EQ(0u, paths(*during));
        ASSERT_TRUE(writer.commit());
        // The committed view does not move on with the commit; seeing the new row takes a new
        // reader.
        EXPECT_EQ(0u, paths(writer.committedReader()));
    }
    MainStoreReader after(*main, false);
    EXPECT_EQ(0u, paths(before));
    EXPECT_EQ(0u, paths(*during));
    EXPECT_EQ(1u, paths(after));
    EXPECT_EQ(1, before.version());
    EXPECT_EQ(2, after.version());
}

TEST_F(StoreSnapshotTest, AWriterWithoutCommitLeavesNoTrace)
{
    {
        MainStoreWriter writer(*main);
        auto row = path(L"u", L"C:\\a");
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        // Drops an index within the write, so that the rollback has a schema change to undo as
        // well as a row.
        ASSERT_TRUE(writer.startOptimizationForModification());
    }
    MainStoreReader reader(*main, false);
    EXPECT_EQ(0u, paths(reader));
    EXPECT_EQ(1, reader.version());
    // The dropped index came back with the rollback.
    EXPECT_EQ("1", rawText(main->getDBAdapterWithAssert(reader.version())->handle(),
                           "SELECT COUNT(*) FROM sqlite_master WHERE name = 'HashLists_SettingsID_Hash_idx';"));
}

TEST_F(StoreSnapshotTest, OldVersionsCloseWhenTheirLastReaderLeaves)
{
    LogCapture log;
    // Holds version 1 through both commits of the loop.
    std::optional<MainStoreReader> old(std::in_place, *main, false);
    for (int i = 0; i < 2; ++i) {
        MainStoreWriter writer(*main);
        auto row = path(L"u", L"p" + std::to_wstring(i));
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        ASSERT_TRUE(writer.commit());
    }
    // Version 1 is held; version 2 had no reader and closed at the next commit.
    EXPECT_EQ(3, main->currentVersion());
    // The live ones are version 1, held by the reader, and version 3, the current one.
    EXPECT_EQ(2u, main->liveVersions());
    EXPECT_TRUE(log.has(L"about to remove version 2"));
    EXPECT_FALSE(log.has(L"about to remove version 1"));
    EXPECT_EQ(1, main->totalReaders());
    // Dropping the last reader of an old version closes it right away, without waiting for another
    // commit.
    old.reset();
    EXPECT_TRUE(log.has(L"about to remove version 1"));
    EXPECT_EQ(1u, main->liveVersions());
    EXPECT_EQ(0, main->totalReaders());
}

TEST_F(StoreSnapshotTest, AddOrUpdateUpdatesStoredRowsAndInsertsTheRest)
{
    MainStoreWriter writer(*main);
    auto row = path(L"u", L"first");
    const std::int64_t id = writer.addOrUpdateEntity(row);
    ASSERT_GT(id, 0);
    // The id of a row written earlier in the same write updates it.
    auto update = path(L"u", L"changed", id);
    // Returning the same id, together with the row count below, shows that the row was changed in
    // place.
    EXPECT_EQ(id, writer.addOrUpdateEntity(update));
    // An id that names no row is stored as a new row.
    auto stale = path(L"u", L"stale", 9999);
    const std::int64_t newId = writer.addOrUpdateEntity(stale);
    EXPECT_GT(newId, id);
    // The unknown id is not adopted; the database assigns its own.
    EXPECT_NE(9999, newId);
    auto rows = writer.uncommittedReader().selectFiltered<E::PathListsEntity>(L"u");
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(L"changed", rows[0]->Path);
    EXPECT_EQ(L"stale", rows[1]->Path);

    // A failed insert keeps the entity with the caller, id unchanged.
    auto settings = std::make_unique<E::SettingsEntity>(fullSettings());
    ASSERT_GT(writer.addOrUpdateEntity(settings), 0);
    auto duplicate = std::make_unique<E::SettingsEntity>(fullSettings());
    // The odd id makes it visible whether the failed insert tampered with the entity.
    duplicate->SettingsID = 777;
    // The same settings are stored already, so the insert is refused, and 0 reports the failure.
    EXPECT_EQ(0, writer.addOrUpdateEntity(duplicate));
    ASSERT_NE(nullptr, duplicate);
    EXPECT_EQ(777, duplicate->SettingsID);
}

TEST_F(StoreSnapshotTest, DeletePolicyOfUserKeepsListsAndSettings)
{
    MainStoreWriter writer(*main);
    auto user = std::make_unique<E::SettingsEntity>(fullSettings());
    // Copied first, because a successful addOrUpdateEntity takes the entity away. The copy then
    // gets the id of the stored row, which the deletion and the dependent rows need.
    E::SettingsEntity userCopy = *user;
    userCopy.SettingsID = writer.addOrUpdateEntity(user);
    ASSERT_GT(userCopy.SettingsID, 0);
    EXPECT_TRUE(writer.deletePolicyOfUser(userCopy));  // nothing to delete yet
    auto list = std::make_unique<E::ListsEntity>(E::ListsEntity{0, userCopy.SettingsID, L"L"});
    ASSERT_GT(writer.addOrUpdateEntity(list), 0);
    auto hash = std::make_unique<E::HashListsEntity>(E::HashListsEntity{0, userCopy.SettingsID, std::wstring(40, L'1'), 1});
    ASSERT_GT(writer.addOrUpdateEntity(hash), 0);
    auto p = path(userCopy.UserUUID, L"C:\\x");
    ASSERT_GT(writer.addOrUpdateEntity(p), 0);
    EXPECT_TRUE(writer.deletePolicyOfUser(userCopy));
    const auto& r = writer.uncommittedReader();
    EXPECT_EQ(0, r.countAll<E::HashListsEntity>());
    EXPECT_TRUE(r.selectFilteredPathLists(userCopy.UserUUID, L"").empty());
    // The list is the first row of its table in a new database, so its id is 1.
    EXPECT_NE(nullptr, r.selectEntity<E::ListsEntity>(1));
    EXPECT_EQ(1, r.countAll<E::SettingsEntity>());
}

TEST_F(StoreSnapshotTest, OneWriterPerThread)
{
    auto monitor = makeStore<MonitorStore>("monitor.db");
    MainStoreWriter writer(*main);
    try {
        MainStoreWriter second(*main);
        ADD_FAILURE() << "a second writer on one thread must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("A thread can use only a single Store for writing at a time!", e.what());
    }
    // The limit applies across stores that share the lock, not only to a second writer on the same
    // store.
    EXPECT_THROW(MonitorStoreWriter other(*monitor), std::runtime_error);
    // The first write is unharmed, and another thread can write the monitor store meanwhile.
    auto row = path(L"u", L"p");
    EXPECT_GT(writer.addOrUpdateEntity(row), 0);
    // Another thread may hold the monitor slot while this one keeps the main slot. Joining at once
    // ends that write before the test goes on.
    std::thread([&] { MonitorStoreWriter other(*monitor); }).join();
    EXPECT_TRUE(writer.commit());
}

TEST_F(StoreSnapshotTest, NewEventChecksItsTimes)
{
    auto monitor = makeStore<MonitorStore>("monitor.db");
    MonitorStoreWriter writer(*monitor);
    LogCapture log;
    E::EventsEntity backwards = fullEvent();
    // The last event lies one unit before the first, the smallest possible violation of the order.
    backwards.TimeOfLastEvent = backwards.TimeOfFirstEvent - 1;
    EXPECT_FALSE(writer.newEvent(backwards));
    EXPECT_TRUE(log.has(L"Invalid time constraints for a new event!.", L"ERROR"));
    E::EventsEntity equal = fullEvent();
    // Events and report window all fall on the same moment, which shows that the limits are
    // inclusive.
    equal.TimeOfFirstEvent = equal.TimeOfLastEvent = equal.ReportWindowStart = equal.ReportWindowEnd = 1500;
    EXPECT_TRUE(writer.newEvent(equal));
    E::EventsEntity like = equal;
    // Apart from its id the event matches the stored one, so it is merged into that row: one row
    // remains, with a count of 2.
    like.EventID = 0;
    EXPECT_TRUE(writer.newEvent(like));
    auto rows = writer.uncommittedReader().select<E::EventsEntity>();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(2, rows[0]->NumberOfEvents);
    // The row's own id is the bound and the row is still deleted, so the bound is included.
    EXPECT_EQ(1, writer.deleteOlder(L"user", rows[0]->EventID));
}

TEST_F(StoreSnapshotTest, DefaultStoresAreRegisteredOnce)
{
    // Without a registered store the default constructor has nothing to read from and throws.
    EXPECT_THROW(MainStoreReader reader, std::runtime_error);
    MainStore::setDefaultStore(main.get());
    {
        MainStoreReader reader;
        EXPECT_EQ(main->currentVersion(), reader.version());
        MainStoreWriter writer;
    }
    // Registering the same store again is refused too, so the check does not depend on which store
    // is passed.
    try {
        MainStore::setDefaultStore(main.get());
        ADD_FAILURE() << "a second default must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Replacing the default store with another one is not allowed! Did you create a second global Store?",
                     e.what());
    }
    main.reset();  // the destroyed store no longer serves as the default
    EXPECT_THROW(MainStoreReader reader, std::runtime_error);
}

TEST_F(StoreSnapshotTest, AFailedPublicationKeepsThePreviousVersionAndIsRetried)
{
    LogCapture log;
    {
        std::ofstream(dir / "plainfile") << "x";
        // Declared before the writer, so the variable stays redirected until the writer is gone.
        // It is filled only after the row is written, because the writer needs a working key to
        // start.
        std::optional<ScopedEnv> noKey;
        MainStoreWriter writer(*main);
        auto row = path(L"u", L"p");
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        // No key can be read now, so the new version's connection cannot be opened.
        noKey.emplace("VL_REGISTRY_DIR", (dir / "plainfile" / "registry").c_str());
        // The commit succeeds although the publication fails: the row is in the database, and only
        // the connection for the new version is lacking.
        EXPECT_TRUE(writer.commit());
    }
    EXPECT_TRUE(log.has(L"couldn't open a connection for a new version", L"ERROR"));
    EXPECT_EQ(1, main->currentVersion());
    {
        // Readers go on with version 1 and do not see the committed row yet.
        MainStoreReader stale(*main, false);
        EXPECT_EQ(0u, paths(stale));
    }
    // The next write publishes what is committed.
    { MainStoreWriter writer(*main); }
    MainStoreReader fresh(*main, false);
    EXPECT_EQ(2, fresh.version());
    EXPECT_EQ(1u, paths(fresh));
}

TEST_F(StoreSnapshotTest, ReadersLeftAtTerminationKeepTheirConnection)
{
    LogCapture log;
    // On the heap so that the test can choose the moment of its release, after the store has been
    // terminated.
    auto reader = std::make_unique<MainStoreReader>(*main, false);
    // Termination goes through despite the reader and logs an error; the reader's version outlives
    // it until the reader is released.
    main->terminate();
    EXPECT_EQ(0u, main->state());
    EXPECT_TRUE(log.has(L"Still readers during termination", L"ERROR"));
    // Still readable, and released without touching a closed connection.
    EXPECT_EQ(0u, paths(*reader));
    reader.reset();
    // Releasing the last reader closes the version left over from the terminated store.
    EXPECT_EQ(0u, main->liveVersions());
    // Initialized again, versions count on.
    ASSERT_TRUE(main->initialize());
    MainStoreReader again(*main, false);
    EXPECT_GE(again.version(), 1);
}

TEST(StoreDeathTest, UncommittedViewAfterCommitIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without the fixture the test brings its own root, directory and lock, declared before the
    // stores that use them.
    PrivateRoot root;
    TempDir dir;
    VL::Store::StoreLock lock;
    MainStore store(&Logger::instance(), &lock, widePath(dir / "m.db"), fastTimings());
    ASSERT_TRUE(store.initialize());
    // The statement runs in a child process, so the store here is not changed by the write and the
    // commit. After the commit the uncommitted view, version -2 in the message, no longer exists.
    EXPECT_DEATH(
        {
            MainStoreWriter writer(store);
            writer.commit();
            writer.uncommittedReader().select<E::SettingsEntity>();
        },
        "StoreImplementation<class VL::DBAdapter::MainDBAdapter>::getDBAdapterWithAssert:[0-9]+]: No such version or "
        "the Store is not initialized/already terminated. Req ver=-2Uncommitted changes cannot be read via the same "
        "interface after they were committed to the Store.");
    // The console line names the store's own file and function, with its adapter class.
    EXPECT_DEATH(store.initialize(),
                 "ERROR.src.VlAgentCommon.Store/inline/StoreImplementation, "
                 "VL::Store::StoreImpl::StoreImplementation<class VL::DBAdapter::MainDBAdapter>::initialize:[0-9]+]: "
                 "The Store must be initialized exactly once!");
    // A separate lock keeps the store that is never initialized apart from the others. A reader on
    // it ends the process, reporting state 0.
    VL::Store::StoreLock other;
    MainStore never(&Logger::instance(), &other, widePath(dir / "n.db"), fastTimings());
    EXPECT_DEATH(MainStoreReader r(never, false), "The Store must be initialized! State = 0");
    // Terminating while this thread writes another store could never get the slot.
    MonitorStore monitor(&Logger::instance(), &lock, widePath(dir / "mon.db"), fastTimings());
    // Shares the lock with the main store, which is what makes the next check possible: the
    // writer's slot stands in the way of the monitor store's termination.
    ASSERT_TRUE(monitor.initialize());
    EXPECT_DEATH(
        {
            MainStoreWriter writer(store);
            monitor.terminate();
        },
        "Cannot terminate the Store while the same thread holds a write lock of another store!");
    // Terminating the very store being written has a message of its own, distinct from the one for
    // another store.
    EXPECT_DEATH(
        {
            MainStoreWriter writer(store);
            store.terminate();
        },
        "Cannot terminate the Store befor finishing your writing!");
}

}  // namespace
