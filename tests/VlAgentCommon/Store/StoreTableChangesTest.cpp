#include "StoreFixture.h"

namespace {

using namespace VL::Test;
using VL::Store::MainStore;
using VL::Store::MainStoreReader;
using VL::Store::MainStoreWriter;
using VL::Store::TableOf;

constexpr std::uint32_t kPolicy = VL::Store::tablesOf<E::PolicyRulesEntity, E::PathListsEntity>();
constexpr std::uint32_t kSettings = TableOf<E::SettingsEntity>::bit;

class StoreTableChangesTest : public StoreFixture {
protected:
    void SetUp() override { main = makeStore<MainStore>("main.db"); }

    // What a reader of the current version reports for `tables`.
    std::uint32_t lastChange(std::uint32_t tables)
    {
        MainStoreReader reader(*main, false);
        return reader.lastChangeOf(tables);
    }
    static void writeSettings(MainStore& store, const std::wstring& user)
    {
        MainStoreWriter writer(store);
        auto row = std::make_unique<E::SettingsEntity>(fullSettings(user));
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        ASSERT_TRUE(writer.commit());
    }
    static void writePath(MainStore& store, const std::wstring& pattern)
    {
        MainStoreWriter writer(store);
        auto row = path(L"u", pattern);
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        ASSERT_TRUE(writer.commit());
    }

    std::unique_ptr<MainStore> main;
};

TEST_F(StoreTableChangesTest, OwnCommitsMoveOnlyTheTablesTheyTouched)
{
    const std::uint32_t first = lastChange(kPolicy);
    ASSERT_GT(first, 0u);
    writeSettings(*main, L"a");
    EXPECT_EQ(first, lastChange(kPolicy));
    EXPECT_EQ(static_cast<std::uint32_t>(main->currentVersion()), lastChange(kSettings));
    // A version with no commit of its own (nothing else wrote the file) changes nothing.
    main->advanceVersion();
    EXPECT_EQ(first, lastChange(kPolicy));

    writePath(*main, L"p");
    const std::uint32_t afterPath = lastChange(kPolicy);
    EXPECT_EQ(static_cast<std::uint32_t>(main->currentVersion()), afterPath);
    // A write that deleted rows counts too, and so does one that was rolled back (it may
    // have been anything).
    {
        MainStoreWriter writer(*main);
        EXPECT_GE(writer.deleteFiltered<E::PolicyRulesEntity>(L"u"), 0);
    }
    writeSettings(*main, L"b");
    EXPECT_EQ(static_cast<std::uint32_t>(main->currentVersion()), lastChange(kPolicy));

    // An older reader keeps its own answer; the uncommitted view has none.
    MainStoreReader old(*main, false);
    const std::uint32_t oldAnswer = old.lastChangeOf(kPolicy);
    writePath(*main, L"q");
    EXPECT_EQ(oldAnswer, old.lastChangeOf(kPolicy));
    MainStoreWriter writer(*main);
    EXPECT_EQ(0u, writer.uncommittedReader().lastChangeOf(kPolicy));
}

TEST_F(StoreTableChangesTest, AnotherConnectionsCommitAndMaintenanceChangeEveryTable)
{
    // A second store on the same file stands for another connection (the scanner's process).
    VL::Store::StoreLock otherLock;
    MainStore other(&Logger::instance(), &otherLock, main->dbFilePath(), fastTimings());
    ASSERT_TRUE(other.initialize());

    struct Step {
        const char* what;
        std::function<void()> run;
    };
    const std::vector<Step> steps = {
        {"their commit, then our new version", [&] {
             writeSettings(other, L"theirs");
             main->advanceVersion();
         }},
        {"their commit, then our commit of another table", [&] {
             writeSettings(other, L"theirs-2");
             writeSettings(*main, L"ours");
         }},
        {"a rebuild", [&] { ASSERT_TRUE(main->rebuildDB()); }},
        {"a reopening of every connection", [&] {
             bool otherReaders = false;
             bool unmet = false;
             ASSERT_TRUE(main->maintainDB(0, false, otherReaders, unmet));
         }},
    };
    for (const Step& step : steps) {
        const std::uint32_t before = lastChange(kPolicy);
        step.run();
        const std::uint32_t now = static_cast<std::uint32_t>(main->currentVersion());
        EXPECT_GT(now, before) << step.what;
        EXPECT_EQ(now, lastChange(kPolicy)) << step.what;
        // And the next version without a change keeps it: the foreign commit is not counted twice.
        main->advanceVersion();
        EXPECT_EQ(now, lastChange(kPolicy)) << step.what;
    }
    // What they wrote is what our newest reader sees.
    MainStoreReader reader(*main, false);
    EXPECT_EQ(3u, reader.select<E::SettingsEntity>().size());
}

}  // namespace
