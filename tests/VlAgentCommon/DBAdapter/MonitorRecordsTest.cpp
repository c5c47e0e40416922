/*
 * Checks how MonitorDBAdapter keeps events and trusted hashes in SQLite: storing and reading back,
 * merging like events into one row, locking rows for a report and removing them afterwards. An
 * event enters the table either through insertEntity, which gives it a row of its own, or through
 * insertOrIncrementEvent, which raises the count of an unlocked like row when there is one.
 * Results are read back through the adapter or through raw SQL. Ids follow the order of insertion,
 * and locking, selecting and deleting all work up to an id, so the order of the inserts in a test
 * is part of what it checks.
 */
#include <algorithm>
#include <functional>

#include "Fixtures.h"

namespace {

using namespace VL::Test;
using VL::DBAdapter::MonitorDBAdapter;
using En::DBCode;

using MonitorRecordsTest = AdapterFixture<MonitorDBAdapter>;

TEST_F(MonitorRecordsTest, EventsAndTrustedHashesRoundTrip)
{
    E::EventsEntity e = fullEvent();
    ASSERT_GT(db.insertEntity(e), 0);
    auto rows = db.select<E::EventsEntity>();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(e, *rows[0]);

    // Only the fields set below differ from a default event. The text <<NULL>> is the marker for a
    // missing value: it is written as SQL NULL and comes back as the marker, so the comparison at
    // the end holds although the table never contains the text.
    E::EventsEntity defaults;
    defaults.ClientState = En::ClientState::NeverConnected;
    defaults.AppliedLockdownMode = En::ClientLockdownMode::Disabled;
    defaults.AppliedAction = En::ClientEventAction::AllowedExecution;
    defaults.PolicyDescription = L"<<NULL>>";
    defaults.IPAddressList = {L"<<NULL>>"};
    ASSERT_GT(db.insertEntity(defaults), 0);
    // The id 2 relies on this being the second insert into a fresh table. The typeof checks look
    // past the adapter, which would return the marker for a NULL and so could not show how the
    // value is stored. Tags was left at its default and is stored as text, not as NULL.
    EXPECT_EQ("null", raw("SELECT typeof(PolicyDescription) FROM Events WHERE EventID = 2;"));
    EXPECT_EQ("null", raw("SELECT typeof(IPAddressList) FROM Events WHERE EventID = 2;"));
    EXPECT_EQ("text", raw("SELECT typeof(Tags) FROM Events WHERE EventID = 2;"));
    rows = db.select<E::EventsEntity>();
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(defaults, *rows[1]);

    E::TrustedHashesEntity t{0, L"HASH", L"rule", En::ExtendedTrust::TrustLevelHigh};
    // The copy is taken before the insert because insertEntity writes the new id into the entity
    // it is given; again therefore still has id 0 and can be offered as a new row.
    E::TrustedHashesEntity again = t;
    ASSERT_GT(db.insertEntity(t), 0);
    EXPECT_EQ(0, db.insertEntity(again));  // UNIQUE(Hash, PolicyRuleUUID)
    auto byHash = db.selectByHash<E::TrustedHashesEntity>(L"HASH");
    ASSERT_EQ(1u, byHash.size());
    EXPECT_EQ(t, *byHash[0]);
    // The update finds its row by the TrustedHashID that the insert filled in, so only the trust
    // level changes and the second read returns the same row.
    t.ExtendedTrust = En::ExtendedTrust::TrustLevelMedium;
    EXPECT_EQ(DBCode::OK, db.updateEntity(t));
    EXPECT_EQ(t, *db.selectEntity<E::TrustedHashesEntity>(t.TrustedHashID));
}

// Each compared column, changed alone, keeps a like event apart; the three columns that are
// bound but not compared do not.
TEST_F(MonitorRecordsTest, IncrementMergesExactlyWhenComparedColumnsAreEqual)
{
    using Change = std::function<void(E::EventsEntity&)>;
    // One variation of the second event: the change to make and whether the event then still joins
    // the first one's row. The column text only labels failures.
    struct Case {
        const char* column;
        Change change;
        bool merges;
    };
    // Each change starts from a fresh fullEvent(), so the two events differ in nothing else. The
    // marker case sets a text against NULL, which must count as a difference. The merging cases
    // are the values that a merge accumulates or ignores, the lock flag of the incoming event,
    // which does not matter since only the stored row's flag keeps events out, and an unchanged
    // copy.
    const std::vector<Case> cases = {
        {"UserUUID", [](E::EventsEntity& e) { e.UserUUID += L"x"; }, false},
        {"PolicyUUID", [](E::EventsEntity& e) { e.PolicyUUID += L"x"; }, false},
        {"PolicyDescription", [](E::EventsEntity& e) { e.PolicyDescription += L"x"; }, false},
        {"ClientState", [](E::EventsEntity& e) { e.ClientState = En::ClientState::Connected; }, false},
        {"AppliedLockdownMode", [](E::EventsEntity& e) { e.AppliedLockdownMode = En::ClientLockdownMode::Disabled; }, false},
        {"UsingPreemptive", [](E::EventsEntity& e) { e.UsingPreemptiveKernelModeAccessPrevention = false; }, false},
        {"TimeZoneOffsetMinutes", [](E::EventsEntity& e) { e.TimeZoneOffsetMinutes = 61; }, false},
        {"TimeZoneDSTOffsetMinutes", [](E::EventsEntity& e) { e.TimeZoneDSTOffsetMinutes = 0; }, false},
        {"IPAddressList", [](E::EventsEntity& e) { e.IPAddressList.push_back(L"x"); }, false},
        {"FileHash", [](E::EventsEntity& e) { e.FileHash = L"abcdef"; }, false},
        {"ProcessOwner", [](E::EventsEntity& e) { e.ProcessOwner += L"x"; }, false},
        {"ProcessCommandline", [](E::EventsEntity& e) { e.ProcessCommandline += L"x"; }, false},
        {"ExecutionEnvironment", [](E::EventsEntity& e) { e.ExecutionEnvironment += L"x"; }, false},
        {"AppliedRule", [](E::EventsEntity& e) { e.AppliedRule += L"x"; }, false},
        {"AppliedRuleDescription", [](E::EventsEntity& e) { e.AppliedRuleDescription += L"x"; }, false},
        {"AppliedAction", [](E::EventsEntity& e) { e.AppliedAction = En::ClientEventAction::AllowedAccess; }, false},
        {"FileLocation", [](E::EventsEntity& e) { e.FileLocation += L"x"; }, false},
        {"FileCreated", [](E::EventsEntity& e) { e.FileCreated += 1; }, false},
        {"FileLastModified", [](E::EventsEntity& e) { e.FileLastModified += 1; }, false},
        {"FileOwner", [](E::EventsEntity& e) { e.FileOwner += L"x"; }, false},
        {"Tags", [](E::EventsEntity& e) { e.Tags.clear(); }, false},
        {"ReportWindowStart", [](E::EventsEntity& e) { e.ReportWindowStart += 1; }, false},
        {"ReportWindowEnd", [](E::EventsEntity& e) { e.ReportWindowEnd += 1; }, false},
        {"marker description", [](E::EventsEntity& e) { e.PolicyDescription = L"<<NULL>>"; }, false},
        {"TimeOfFirstEvent", [](E::EventsEntity& e) { e.TimeOfFirstEvent += 5; }, true},
        {"NumberOfEvents", [](E::EventsEntity& e) { e.NumberOfEvents = 3; }, true},
        {"TimeOfLastEvent", [](E::EventsEntity& e) { e.TimeOfLastEvent += 7; }, true},
        {"IsLocked of the new event", [](E::EventsEntity& e) { e.IsLocked = true; }, true},
        {"nothing", [](E::EventsEntity&) {}, true},
    };
    for (const Case& c : cases) {
        // Without this the rows of the previous case would take part in the merge. DELETE does not
        // reset the AUTOINCREMENT counter, so ids go on rising from case to case and the checks
        // below compare ids with each other, not with constants.
        ASSERT_EQ(0, rawExec(db.handle(), "DELETE FROM Events;"));
        E::EventsEntity first = fullEvent();
        ASSERT_TRUE(db.insertOrIncrementEvent(first)) << c.column;
        E::EventsEntity second = fullEvent();
        c.change(second);
        ASSERT_TRUE(db.insertOrIncrementEvent(second)) << c.column;
        auto rows = db.select<E::EventsEntity>();
        ASSERT_EQ(c.merges ? 1u : 2u, rows.size()) << c.column;
        // A merged event gets no row, so its EventID stays 0. The stored row adds up the counts,
        // takes the new last time and keeps its own first time: in the NumberOfEvents case 1 + 3
        // gives 4, and in the TimeOfFirstEvent case the later first time is dropped.
        if (c.merges) {
            EXPECT_EQ(0, second.EventID) << c.column;
            EXPECT_EQ(1 + second.NumberOfEvents, rows[0]->NumberOfEvents) << c.column;
            EXPECT_EQ(second.TimeOfLastEvent, rows[0]->TimeOfLastEvent) << c.column;
            EXPECT_EQ(first.TimeOfFirstEvent, rows[0]->TimeOfFirstEvent) << c.column;
        } else {
            EXPECT_EQ(rows[1]->EventID, second.EventID) << c.column;
        }
    }
}

TEST_F(MonitorRecordsTest, LockedRowsTakeNoIncrementAndTheNewestLikeRowIsCounted)
{
    // The locked row has to go in first. A flagged row also holds the same user's rows with lower
    // ids, so with the flag on the newest row none of the three could take the event. insertEntity
    // is used because insertOrIncrementEvent would join the two open rows into one.
    E::EventsEntity locked = fullEvent();
    locked.IsLocked = true;
    ASSERT_GT(db.insertEntity(locked), 0);
    E::EventsEntity older = fullEvent();
    ASSERT_GT(db.insertEntity(older), 0);
    E::EventsEntity newer = fullEvent();
    newer.TimeOfFirstEvent = 1200;
    newer.TimeOfLastEvent = 1200;
    ASSERT_GT(db.insertEntity(newer), 0);
    E::EventsEntity e = fullEvent();
    ASSERT_TRUE(db.insertOrIncrementEvent(e));
    // Rows 1 (locked), 2 and 3 start with a count of 1 each, and the event lands on row 3, giving
    // 1|1|2. The inner SELECT fixes the order in which group_concat sees the rows.
    EXPECT_EQ("1|1|2", raw("SELECT group_concat(NumberOfEvents, '|') FROM (SELECT NumberOfEvents FROM Events ORDER BY EventID);"));
}

TEST_F(MonitorRecordsTest, SelectOlderAndDeleteOlder)
{
    E::EventsEntity ended = fullEvent();  // window ends at 2000
    E::EventsEntity open = fullEvent();
    open.FileHash = L"other";
    open.ReportWindowStart = 2000;
    open.ReportWindowEnd = 3000;
    E::EventsEntity otherUser = fullEvent();
    otherUser.UserUUID = L"someone";
    // The open event is stored first on purpose: it gets id 1, the ended one id 2 and the other
    // user's id 3. Only so does the open row lie below the newest ended row.
    ASSERT_TRUE(db.insertOrIncrementEvent(open));
    ASSERT_TRUE(db.insertOrIncrementEvent(ended));
    ASSERT_TRUE(db.insertOrIncrementEvent(otherUser));

    // At 1500 neither of the user's windows (ending at 2000 and 3000) is over, so nothing is due.
    // At 2500 the ended row qualifies and sets the highest id, 2, which brings in row 1.
    EXPECT_TRUE(db.selectOlder(L"user", 1500).empty());
    auto due = db.selectOlder(L"user", 2500);
    // The open window's row was stored before the newest ended one, so it comes along; the
    // order is by window first.
    ASSERT_EQ(2u, due.size());
    EXPECT_EQ(ended.EventID, due[0]->EventID);
    EXPECT_EQ(open.EventID, due[1]->EventID);

    // The limit is an id and includes the row itself: up to id 2 both of the user's rows go, and
    // the other user's row 3 is the one left. An unknown user simply deletes nothing.
    EXPECT_EQ(0, db.deleteOlder(L"nobody", 100));
    EXPECT_EQ(2, db.deleteOlder(L"user", ended.EventID));
    EXPECT_EQ(1, db.countAll<E::EventsEntity>());
}

// The rows a report is about to send are locked: the user's up to the reported id, no other
// user's and no later row; a like event then starts a row of its own.
TEST_F(MonitorRecordsTest, LockForReportLocksTheReportedRowsOnly)
{
    E::EventsEntity reported = fullEvent();
    ASSERT_TRUE(db.insertOrIncrementEvent(reported));
    E::EventsEntity otherUser = fullEvent();
    otherUser.UserUUID = L"someone";
    ASSERT_TRUE(db.insertOrIncrementEvent(otherUser));
    E::EventsEntity later = fullEvent();
    later.FileHash = L"later";
    ASSERT_TRUE(db.insertOrIncrementEvent(later));

    // The ids are 1 for the reported row, 2 for the other user's and 3 for the later one. The mark
    // passed in is 2, an id that belongs to another user, so only row 1 is both the user's and
    // within it. The return value counts newly locked rows, hence 0 on the repeat.
    EXPECT_EQ(1, db.lockForReport(L"user", otherUser.EventID));
    EXPECT_EQ(0, db.lockForReport(L"user", otherUser.EventID)) << "locked already";
    E::EventsEntity again = fullEvent();
    ASSERT_TRUE(db.insertOrIncrementEvent(again));
    E::EventsEntity laterAgain = fullEvent();
    laterAgain.FileHash = L"later";
    ASSERT_TRUE(db.insertOrIncrementEvent(laterAgain));
    // Row 1 is locked and keeps its count, so the like event opened row 4. Row 3 lay above the
    // mark, stayed open and rose to 2.
    EXPECT_EQ("1:1|1:0|2:0|1:0", raw("SELECT group_concat(NumberOfEvents || ':' || IsLocked, '|') FROM "
                                     "(SELECT NumberOfEvents, IsLocked FROM Events ORDER BY EventID);"));
}

// The steps of a statement's plan, one detail line each.
std::vector<std::string> planOf(sqlite3* db, const std::string& sql)
{
    std::vector<std::string> steps;
    sqlite3_stmt* stmt = nullptr;
    // EXPLAIN QUERY PLAN only describes the statement, so its parameters can stay unbound. On
    // failure the placeholder line names no index, which makes the caller's index check fail
    // instead of passing on an empty plan.
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return {"<prepare failed>"};
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // The result columns are id, parent, an unused one and detail; index 3 is the readable
        // step.
        const unsigned char* detail = sqlite3_column_text(stmt, 3);
        steps.emplace_back(detail != nullptr ? reinterpret_cast<const char*>(detail) : "");
    }
    sqlite3_finalize(stmt);
    return steps;
}

// A file an older build left: no indexes, and a report's rows each flagged, as its lock did.
// Opened, it gains the indexes, the merge finds its like row through them (no read of the whole
// table per event), the flagged rows take no event and the open one does; a lock now flags only
// the newest row and still locks the open row below it.
TEST_F(MonitorRecordsTest, AnOlderFileGainsTheIndexesAndKeepsItsLocks)
{
    ASSERT_EQ(SQLITE_OK, rawExec(db.handle(), "DROP INDEX Events_FileHash_idx; DROP INDEX Events_Locked_idx;"));
    for (const wchar_t* hash : {L"SENT1", L"SENT2", L"OPEN"}) {
        E::EventsEntity e = fullEvent();
        e.FileHash = hash;
        // Rows 1 and 2 are flagged, row 3 is open, which is the state the expected texts below
        // start from.
        e.IsLocked = e.FileHash != L"OPEN";
        ASSERT_GT(db.insertEntity(e), 0);
    }
    // createTables runs against tables that already exist: it has to leave them and their rows
    // alone and add just the two missing indexes.
    ASSERT_EQ(DBCode::OK, db.beginTransaction(true));
    ASSERT_EQ(DBCode::OK, db.createTables());
    ASSERT_EQ(DBCode::OK, db.commitTransaction());
    EXPECT_EQ("2", raw("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                       "('Events_FileHash_idx', 'Events_Locked_idx');"));
    const std::vector<std::string> plan = planOf(db.handle(), MonitorDBAdapter::incrementSql());
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const std::string& s) {
        return s.find("INDEX Events_FileHash_idx") != std::string::npos;
    }));
    // SQLite begins a step with SCAN when it walks a whole table or index and with SEARCH when it
    // seeks into one; rfind with position 0 tests for the prefix.
    EXPECT_TRUE(std::none_of(plan.begin(), plan.end(), [](const std::string& s) { return s.rfind("SCAN", 0) == 0; }))
        << "the merge reads the whole table";

    const auto count = [&](const wchar_t* hash) {
        E::EventsEntity e = fullEvent();
        e.FileHash = hash;
        return db.insertOrIncrementEvent(e);
    };
    // SENT1 meets only its flagged row 1 and opens row 4, while OPEN raises row 3 to 2.
    ASSERT_TRUE(count(L"SENT1"));
    ASSERT_TRUE(count(L"OPEN"));
    EXPECT_EQ("SENT1:1:1|SENT2:1:1|OPEN:2:0|SENT1:1:0",
              raw("SELECT group_concat(FileHash || ':' || NumberOfEvents || ':' || IsLocked, '|') FROM "
                  "(SELECT * FROM Events ORDER BY EventID);"));

    // The highest flagged id of the user acts as a mark for everything below it. Flagging row 4
    // alone therefore closes row 3 too, though its own flag stays 0, and the next OPEN event has
    // to open row 5.
    EXPECT_EQ(1, db.lockForReport(L"user", 4));
    ASSERT_TRUE(count(L"OPEN"));
    EXPECT_EQ("SENT1:1:1|SENT2:1:1|OPEN:2:0|SENT1:1:1|OPEN:1:0",
              raw("SELECT group_concat(FileHash || ':' || NumberOfEvents || ':' || IsLocked, '|') FROM "
                  "(SELECT * FROM Events ORDER BY EventID);"));
    // The range 1 to 5 covers all rows, but row 5 lies above the mark at 4 and survives; row 3
    // goes although it carries no flag.
    EXPECT_EQ(4, db.removeLockedRows(L"user", 1, 5)) << "the row after the mark is not locked";
    EXPECT_EQ("OPEN:1:0", raw("SELECT FileHash || ':' || NumberOfEvents || ':' || IsLocked FROM Events;"));
}

// A row of an accepted report leaves the table as far as it was reported: as it was it goes,
// grown by later like events it keeps those, with its first time past the reported ones.
TEST_F(MonitorRecordsTest, RemoveReportedTakesOutOnlyWhatWasReported)
{
    // Each case is what the row holds by the time the report, which carried 3 events up to time
    // 1150, is accepted.
    const struct {
        const char* name;
        int stored;                // NumberOfEvents now
        std::int64_t lastNow;      // TimeOfLastEvent now
        const wchar_t* user;       // whose row is asked for
        int result;
        const char* left;          // "count|first|last" of the row afterwards, "" when gone
    } cases[] = {
        {"as reported", 3, 1150, L"user", 1, ""},
        {"fewer than reported", 2, 1150, L"user", 1, ""},
        {"grown since", 5, 1400, L"user", 0, "2|1150|1400"},
        {"grown, older times", 5, 1120, L"user", 0, "2|1120|1120"},
        {"another user's row", 3, 1150, L"someone", 0, "3|1100|1150"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SQLITE_OK, rawExec(db.handle(), "DELETE FROM Events;"));
        E::EventsEntity row = fullEvent();  // first 1100, last 1150
        row.NumberOfEvents = c.stored;
        row.TimeOfLastEvent = c.lastNow;
        ASSERT_GT(db.insertEntity(row), 0);
        // The result is 1 only when the row is deleted; cutting it down returns 0. Grown to 5
        // events, it keeps 5 - 3 = 2 and its first time moves to 1150. If its last time is only
        // 1120, the first time stops at 1120, so it never passes the last one.
        EXPECT_EQ(c.result, db.removeReported(c.user, row.EventID, 3, 1150));
        const std::string left =
            raw("SELECT NumberOfEvents || '|' || TimeOfFirstEvent || '|' || TimeOfLastEvent FROM Events;");
        EXPECT_EQ(*c.left ? std::string(c.left) : std::string("<no row>"), left);
    }
    // An id that no row has is no error and removes nothing.
    EXPECT_EQ(0, db.removeReported(L"user", 9999, 1, 0));
}

TEST(MonitorRecordsDeathTest, IncrementOfAStoredEventIsFatal)
{
    // The threadsafe style starts the test program anew for the child and runs this test again up
    // to the fatal call, so the child builds its own database. db is declared last and is
    // therefore destroyed before the directory that holds its file.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PrivateRoot root;
    TempDir dir;
    MonitorDBAdapter db(&Logger::instance());
    ASSERT_EQ(DBCode::OK, db.initialize(widePath(dir / "d.db")));
    E::EventsEntity e = fullEvent();
    e.EventID = 4;
    EXPECT_DEATH(db.insertOrIncrementEvent(e), "When inserting, the primary key must be empty");
}

}  // namespace
