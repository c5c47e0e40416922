/*
 * Checks how the main database's records are mapped to rows and back, and how its lookups, filters
 * and deletes answer. Most tests insert entities through the adapter, read them back and compare
 * whole records, and use raw SQL to see the stored form or to plant damage that the adapter would
 * not write. insertEntity writes the new key into the record it is given, so later comparisons
 * include the key. A recurring theme is that the select functions return nothing both for no match
 * and for failure, and only the log or the status of the lookup functions tells them apart.
 */
#include "Fixtures.h"

namespace {

using namespace VL::Test;
using VL::DBAdapter::MainDBAdapter;
using En::DBCode;

using MainRecordsTest = AdapterFixture<MainDBAdapter>;

TEST_F(MainRecordsTest, SettingsRoundTripWithEveryFieldSet)
{
    E::SettingsEntity s = fullSettings();
    const std::int64_t id = db.insertEntity(s);
    ASSERT_GT(id, 0);
    // The key is written back into the caller's record; without that the comparison of whole
    // records below could not succeed.
    EXPECT_EQ(id, s.SettingsID);
    auto read = db.selectEntity<E::SettingsEntity>(id);
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(s, *read);
    // Lists are stored as one text joined with semicolons, numbers as well as strings, and an
    // empty element leaves two semicolons in a row.
    EXPECT_EQ("8080;8081", raw("SELECT PushNotificationListenerPortRange FROM Settings;"));
    EXPECT_EQ("r1;;r3", raw("SELECT SelectedRulesForReporting FROM Settings;"));

    // By SID and by UUID, and through an update of a copy.
    auto bySid = db.selectSettingsEntityByUUIDOrSID(L"S-1-5-21-1");
    ASSERT_NE(nullptr, bySid);
    EXPECT_EQ(s, *bySid);
    auto copy = VL::DBAdapter::Entities::makeSettingsEntityCopy(*bySid);
    copy->ClientState = En::ClientState::RebuildingDatabase;
    // For this time, -1 means unset: it is stored as NULL and read back as -1, which is why the
    // updated copy still equals what is read.
    copy->LastEvent = -1;
    EXPECT_EQ(DBCode::OK, db.updateEntity(*copy));
    auto byUuid = db.selectSettingsEntityByUUIDOrSID(L"uuid-1");
    ASSERT_NE(nullptr, byUuid);
    EXPECT_EQ(*copy, *byUuid);
    EXPECT_EQ("<NULL>", raw("SELECT LastEvent FROM Settings;"));
    EXPECT_EQ(nullptr, db.selectSettingsEntityByUUIDOrSID(L"nobody"));
}

TEST_F(MainRecordsTest, DefaultSettingsStoreNullForEveryUnsetColumn)
{
    E::SettingsEntity s;
    s.UserUUID = L"u";
    s.UserSID = L"S-1-5-18";
    ASSERT_GT(db.insertEntity(s), 0);
    // typeof is used because it tells a NULL from a stored 0 or an empty text, which a look at the
    // value alone might blur.
    for (const char* column :
         {"PolicyIsUserSpecific", "RequestedLockdownMode", "DisablePreemptiveKernelModeAccessPrevention",
          "RequiresSecureConnection", "ProxyUseSystemSettings", "OnlineValidationIntervalSeconds",
          "PollingIntervalSeconds", "MinimumReportingIntervalSeconds", "SendReportsFor", "DisplaySystemTrayMenu",
          "DisplayNotifications", "InventoryScanIntervalSeconds", "InventoryScanFirstTime", "LogLevel",
          "LogMaxSizeMegabytes", "LogMinAgeDays", "PolicyTypeIfNoneMatch", "PolicyTypeIfNewContentAndOffline",
          "PolicyTypeIfAgentNoneOperational", "LastServerConnection", "LastConnectionFailure", "LastEventReport",
          "LastPolicyUpdate", "LastInventoryScan", "LastInventoryReport", "LastEvent", "EventsAggregationStart"}) {
        EXPECT_EQ("null", raw(std::string("SELECT typeof(") + column + ") FROM Settings;")) << column;
    }
    // Not every default is NULL: the state has a text of its own, and the empty port list is
    // stored as empty text.
    EXPECT_EQ("Never-Connected", raw("SELECT ClientState FROM Settings;"));
    EXPECT_EQ("", raw("SELECT PushNotificationListenerPortRange FROM Settings;"));
    auto read = db.selectSettingsEntityByUUIDOrSID(L"S-1-5-18");
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(s, *read);
}

TEST_F(MainRecordsTest, NullAndDamagedColumnsFollowTheirReadRules)
{
    E::SettingsEntity s = fullSettings();
    ASSERT_GT(db.insertEntity(s), 0);
    // A NULL port range is the empty list, a NULL text list the marker list.
    ASSERT_EQ(0, rawExec(db.handle(), "UPDATE Settings SET PushNotificationListenerPortRange = NULL, "
                                      "SelectedRulesForReporting = NULL, UsePolicyForUserUUID = NULL;"));
    auto read = db.selectEntity<E::SettingsEntity>(s.SettingsID);
    ASSERT_NE(nullptr, read);
    EXPECT_TRUE(read->PushNotificationListenerPortRange.empty());
    // The marker is a list with a single element, so a column that was NULL stays distinguishable
    // from one holding an empty list.
    EXPECT_EQ(std::vector<std::wstring>{L"<<NULL>>"}, read->SelectedRulesForReporting);
    EXPECT_EQ(L"<<NULL>>", read->UsePolicyForUserUUID);
    // ...which binds NULL again.
    EXPECT_EQ(DBCode::OK, db.updateEntity(*read));
    EXPECT_EQ("null", raw("SELECT typeof(SelectedRulesForReporting) FROM Settings;"));
    EXPECT_EQ("null", raw("SELECT typeof(UsePolicyForUserUUID) FROM Settings;"));

    // An unknown enumeration text makes the row unreadable: null and an ERROR line.
    ASSERT_EQ(0, rawExec(db.handle(), "UPDATE Settings SET LogLevel = 'LOUD';"));
    LogCapture log;
    EXPECT_EQ(nullptr, db.selectSettingsEntityByUUIDOrSID(L"uuid-1"));
    EXPECT_TRUE(log.has(L"Exception on reading a 'SettingsEntity' by SID from the DB", L"ERROR"));
    // The table still holds a row, so an empty result from select does not prove an empty table;
    // here only the log tells the difference.
    EXPECT_TRUE(db.select<E::SettingsEntity>().empty());
    EXPECT_TRUE(log.has(L"Exception on reading a 'struct VL::DBAdapter::Entities::SettingsEntity' from the DB", L"ERROR"));
    // 100 is SQLITE_ROW: SQLite delivered the row without error and the failure came from turning
    // its text into the enumeration.
    EXPECT_TRUE(log.has(L"err code '100'", L"ERROR"));

    // A value that has no text form makes the binder throw: no row is touched.
    log.clear();
    E::SettingsEntity broken = fullSettings(L"2");
    // 42 is cast in from outside the named states, so there is no text to store for it.
    broken.ClientState = static_cast<En::ClientState>(42);
    EXPECT_EQ(0, db.insertEntity(broken));
    // With the key of an existing row the update would have something to hit if the statement ran
    // after all.
    broken.SettingsID = s.SettingsID;
    EXPECT_EQ(DBCode::DBAdapterError, db.updateEntity(broken));
    EXPECT_EQ(2u, log.find(L"Exception on binding a 'struct VL::DBAdapter::Entities::SettingsEntity' to a DB statement").size());
    // Code 0 is SQLITE_OK, since the binding failed before SQLite had anything to refuse. The two
    // lines come from the insert and the update.
    EXPECT_EQ(2u, log.find(L"err code '0'", L"ERROR").size());
    // The update would have replaced the planted text, so its presence shows that the row was not
    // written.
    EXPECT_EQ("LOUD", raw("SELECT LogLevel FROM Settings;"));
}

TEST_F(MainRecordsTest, SecondSettingsRowForOneKeyIsAnErrorNotAnAbort)
{
    E::SettingsEntity a = fullSettings(L"a");
    E::SettingsEntity b = fullSettings(L"b");
    // Uniqueness holds within each column, not across the two, so both inserts succeed. The lookup
    // by one text then matches a through its UUID and b through its SID.
    b.UserSID = L"uuid-a";  // b's SID is a's UUID
    ASSERT_GT(db.insertEntity(a), 0);
    ASSERT_GT(db.insertEntity(b), 0);
    LogCapture log;
    EXPECT_EQ(nullptr, db.selectSettingsEntityByUUIDOrSID(L"uuid-a"));
    EXPECT_TRUE(log.has(L"tries to read multiple rows", L"ERROR"));
}

TEST_F(MainRecordsTest, UniqueConstraintsRefuseDuplicates)
{
    E::SettingsEntity s = fullSettings();
    ASSERT_GT(db.insertEntity(s), 0);
    E::SettingsEntity sameUuid = fullSettings();
    // The SID differs so that the UUID is the only user key that collides.
    sameUuid.UserSID = L"S-other";
    LogCapture log;
    EXPECT_EQ(0, db.insertEntity(sameUuid));
    // A refused insert leaves the key at 0, so the record still counts as new and can be corrected
    // and inserted again.
    EXPECT_EQ(0, sameUuid.SettingsID);
    // The extended code is built from the basic constraint code 19 and the detail 8 as 19 + 8 *
    // 256 = 2067.
    EXPECT_TRUE(log.has(L"err code '2067'", L"ERROR"));  // SQLITE_CONSTRAINT_UNIQUE

    E::PolicyRulesEntity rule;
    rule.UserUUID = L"u";
    rule.PolicyRulePriority = 1;
    rule.PolicyRuleType = En::PolicyRuleType::AllowExecution;
    // Copied before the insert, while the key is still empty. A copy taken afterwards would carry
    // the new key, and inserting it is fatal.
    E::PolicyRulesEntity samePriority = rule;
    ASSERT_GT(db.insertEntity(rule), 0);
    EXPECT_EQ(0, db.insertEntity(samePriority));
    // Changing only the user makes the same priority acceptable, so a priority has to be unique
    // per user and not in the whole table.
    samePriority.UserUUID = L"other";
    EXPECT_GT(db.insertEntity(samePriority), 0);

    E::ListsEntity list;
    list.SettingsID = 1;
    list.ListUUID = L"L";
    E::ListsEntity sameList = list;
    ASSERT_GT(db.insertEntity(list), 0);
    EXPECT_EQ(0, db.insertEntity(sameList));

    // An unset rule type binds NULL, which the column refuses.
    E::PolicyRulesEntity untyped;
    untyped.UserUUID = L"u";
    // Priority 2 is still free for this user, which leaves the missing type as the reason for the
    // refusal.
    untyped.PolicyRulePriority = 2;
    EXPECT_EQ(0, db.insertEntity(untyped));
}

TEST_F(MainRecordsTest, RulesAndListsRoundTripAndFilter)
{
    E::PolicyRulesEntity rule;
    rule.UserUUID = L"user";
    rule.PolicyRulePriority = 7;
    rule.PolicyRuleUUID = L"rule-uuid";
    rule.PolicyRuleType = En::PolicyRuleType::ReportExecutionAsAllow;
    rule.PolicyRuleAppliesTo = {L"l1", L"l2"};
    rule.PolicyRuleListType = En::PolicyRuleListType::CertificatePathList;
    rule.ExtendedTrust = En::ExtendedTrust::TrustLevelVeryHigh;
    rule.RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Irrelevant;
    rule.FileSignatureValidWhenExpired = 1;
    rule.PolicyRuleMessage = L"message";
    rule.IsLocal = true;
    E::PolicyRulesEntity first = rule;
    // Inserted after the rule with priority 7 but expected before it, so the filter must order by
    // priority and not by insertion.
    first.PolicyRulePriority = 3;
    first.PolicyRuleAppliesTo = {};
    first.PolicyRuleListType = En::PolicyRuleListType::Undefined;
    ASSERT_GT(db.insertEntity(rule), 0);
    ASSERT_GT(db.insertEntity(first), 0);
    auto rules = db.selectFiltered<E::PolicyRulesEntity>(L"user");
    ASSERT_EQ(2u, rules.size());
    EXPECT_EQ(first, *rules[0]);
    EXPECT_EQ(rule, *rules[1]);
    // Both rules carry the same UUID. The one with priority 3 is returned although it was inserted
    // second and has the later key; 0 means there is no such rule.
    EXPECT_EQ(first.PolicyRuleID, db.selectPolicyRulesEntryIfExists(L"rule-uuid"));
    EXPECT_EQ(0, db.selectPolicyRulesEntryIfExists(L"unknown"));

    // The leading 0 is the empty primary key, which insertEntity fills in.
    E::PathListsEntity p1{0, L"user", L"C:\\a", L"L1"};
    E::PathListsEntity p2{0, L"user", L"C:\\b", L"L2"};
    E::PathListsEntity p3{0, L"other", L"C:\\c", L"L1"};
    E::CertificateListsEntity c1{0, L"user", L"CN=x", L"L1"};
    ASSERT_GT(db.insertEntity(p1), 0);
    ASSERT_GT(db.insertEntity(p2), 0);
    ASSERT_GT(db.insertEntity(p3), 0);
    ASSERT_GT(db.insertEntity(c1), 0);
    auto inL1 = db.selectFiltered<E::PathListsEntity>(L"user", L"L1");
    ASSERT_EQ(1u, inL1.size());
    EXPECT_EQ(p1, *inL1[0]);
    // An empty list name stands for all lists of the user, so L1 and L2 both come back while the
    // other user's path stays out.
    auto all = db.selectFiltered<E::PathListsEntity>(L"user", L"");
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(p2, *all[1]);
    auto certs = db.selectFiltered<E::CertificateListsEntity>(L"user", L"L1");
    ASSERT_EQ(1u, certs.size());
    EXPECT_EQ(c1, *certs[0]);

    E::ListsEntity list{0, 42, L"L1"};
    ASSERT_GT(db.insertEntity(list), 0);
    auto readList = db.selectEntity<E::ListsEntity>(list.ListID);
    ASSERT_NE(nullptr, readList);
    EXPECT_EQ(list, *readList);

    // Deletes return the number of rows removed, so a repeated delete gives 0 and is not an error.
    EXPECT_EQ(1, db.deleteFiltered<E::PathListsEntity>(L"other"));
    EXPECT_EQ(0, db.deleteFiltered<E::PathListsEntity>(L"other"));
    EXPECT_EQ(1, db.deleteFiltered<E::ListsEntity>(42));
    EXPECT_EQ(2, db.deleteFiltered<E::PolicyRulesEntity>(L"user"));
}

// A hash of 40 hexadecimal digits is split into 8, 16 and 16 digits, that is 4, 8 and 8 bytes. The
// first part stays non-negative, but SQLite integers are signed 64-bit, so a longer part with its
// top bit set is stored as a negative number: 01234567 gives 19088743, 89abcdef01234567 gives
// -8526495043095935641, and sixteen f digits give -1.
TEST_F(MainRecordsTest, HashesAreStoredAsThreeIntegers)
{
    struct Case {
        std::wstring stored;
        std::wstring readBack;
        std::string parts;
    };
    const std::vector<Case> cases = {
        {L"0123456789ABCDEF0123456789abcdef01234567", L"0123456789abcdef0123456789abcdef01234567",
         "19088743|-8526495043095935641|-8526495043095935641"},
        {std::wstring(40, L'0'), std::wstring(40, L'0'), "0|0|0"},
        {std::wstring(40, L'f'), std::wstring(40, L'f'), "4294967295|-1|-1"},
    };
    for (const Case& c : cases) {
        // The raw query below has no condition, so the table may hold only the row of the current
        // case.
        ASSERT_EQ(0, rawExec(db.handle(), "DELETE FROM HashLists;"));
        E::HashListsEntity h{0, 5, c.stored, 9};
        ASSERT_GT(db.insertEntity(h), 0);
        EXPECT_EQ(c.parts, raw("SELECT Hash1_4 || '|' || Hash5_12 || '|' || Hash13_20 FROM HashLists;"));
        // The lookup compares numbers, so the mixed-case text finds its row; the original spelling
        // is lost and the hash reads back in lower case.
        auto read = db.selectHashListsEntryIfExists(5, c.stored);
        ASSERT_NE(nullptr, read);
        EXPECT_EQ(c.readBack, read->Hash);
        EXPECT_EQ(9, read->ListID);
        EXPECT_EQ(nullptr, db.selectHashListsEntryIfExists(6, c.stored));
    }

    // Anything but exactly 40 hexadecimal digits fails the bind.
    for (const std::wstring& bad : {std::wstring(39, L'a'), std::wstring(41, L'a'), std::wstring(39, L'a') + L"g",
                                    std::wstring(), L" " + std::wstring(39, L'a')}) {
        // The bad values are one digit short, one too long, one with a letter that is no digit, an
        // empty one, and one of the right length that starts with a blank, which a lenient number
        // parser would skip.
        LogCapture log;
        E::HashListsEntity h{0, 5, bad, 9};
        EXPECT_EQ(0, db.insertEntity(h));
        EXPECT_TRUE(log.has(L"Exception on converting the hash", L"ERROR"));
        // A lookup with such a text must also give nothing, instead of searching for a
        // half-converted value.
        EXPECT_EQ(nullptr, db.selectHashListsEntryIfExists(5, bad));
    }
}

TEST_F(MainRecordsTest, OneHashInSeveralListsOfAUserGivesEveryRow)
{
    const std::wstring hash(40, L'a');
    E::HashListsEntity a{0, 5, hash, 1};
    E::HashListsEntity b{0, 5, hash, 2};
    E::HashListsEntity other{0, 6, hash, 3};
    ASSERT_GT(db.insertEntity(a), 0);
    ASSERT_GT(db.insertEntity(b), 0);
    ASSERT_GT(db.insertEntity(other), 0);
    // Rows come back in the order of their keys, and the row of user 6 with the same hash is left
    // out.
    auto rows = db.selectHashListsEntries(5, hash);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(a, *rows[0]);
    EXPECT_EQ(b, *rows[1]);
    auto firstRow = db.selectHashListsEntryIfExists(5, hash);
    ASSERT_NE(nullptr, firstRow);
    EXPECT_EQ(a, *firstRow);
    // countAll ignores users and gives 3, while the delete below is limited to user 5 and removes
    // 2.
    EXPECT_EQ(3, db.countAll<E::HashListsEntity>());
    EXPECT_EQ(2, db.deleteFiltered<E::HashListsEntity>(5));
}

// Every user's rows of one hash at once: only users with a Settings row, by user, then key; a
// failed read is told from none.
TEST_F(MainRecordsTest, OneHashOfEveryUserIsReadAtOnce)
{
    E::SettingsEntity first = fullSettings();
    E::SettingsEntity second = fullSettings(L"2");
    ASSERT_GT(db.insertEntity(first), 0);
    ASSERT_GT(db.insertEntity(second), 0);
    const std::wstring hash(40, L'b');
    // The second user's row is inserted first, so the expected result differs from insertion order
    // and the sorting by user is really tested.
    E::HashListsEntity ofSecond{0, second.SettingsID, hash, 1};
    E::HashListsEntity ofFirst{0, first.SettingsID, hash, 2};
    E::HashListsEntity alsoOfFirst{0, first.SettingsID, hash, 3};
    E::HashListsEntity otherHash{0, first.SettingsID, std::wstring(40, L'c'), 4};
    // No Settings row has this number, so the record is stored but must not appear in the result.
    E::HashListsEntity noSettingsRow{0, second.SettingsID + 100, hash, 5};
    // The loop goes over pointers so that the new keys land in the records themselves; copies
    // would leave the originals at 0 and the comparisons below would fail.
    for (E::HashListsEntity* row : {&ofSecond, &ofFirst, &alsoOfFirst, &otherHash, &noSettingsRow}) {
        ASSERT_GT(db.insertEntity(*row), 0);
    }
    std::vector<std::shared_ptr<E::HashListsEntity>> rows;
    ASSERT_EQ(DBCode::OK, db.lookupHashListsEntriesOfEveryUser(hash, rows));
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ(ofFirst, *rows[0]);
    EXPECT_EQ(alsoOfFirst, *rows[1]);
    EXPECT_EQ(ofSecond, *rows[2]);
    // The vector still holds the three rows of the previous call, so a lookup without matches has
    // to empty it and still report OK.
    ASSERT_EQ(DBCode::OK, db.lookupHashListsEntriesOfEveryUser(std::wstring(40, L'd'), rows));
    EXPECT_TRUE(rows.empty());

    LogCapture log;
    // A leftover element shows that a failing lookup also clears the output, so a caller that
    // ignores the status cannot work on old rows.
    rows.push_back(nullptr);
    EXPECT_NE(DBCode::OK, db.lookupHashListsEntriesOfEveryUser(L"not a hash", rows));
    EXPECT_TRUE(rows.empty());
    // The query depends on the Settings table, so dropping it makes the statement itself fail, a
    // different failure from the text that is no hash.
    ASSERT_EQ(0, rawExec(db.handle(), "DROP TABLE Settings;"));
    EXPECT_NE(DBCode::OK, db.lookupHashListsEntriesOfEveryUser(hash, rows));
    EXPECT_TRUE(rows.empty());
}

TEST_F(MainRecordsTest, DamagedHashRowIsAnErrorResult)
{
    E::HashListsEntity h{0, 5, std::wstring(40, L'1'), 9};
    ASSERT_GT(db.insertEntity(h), 0);
    // 4294967296 is one more than the largest number that four bytes can hold, so the first part
    // cannot be turned back into eight digits.
    ASSERT_EQ(0, rawExec(db.handle(), "UPDATE HashLists SET Hash1_4 = 4294967296;"));
    LogCapture log;
    EXPECT_EQ(nullptr, db.selectEntity<E::HashListsEntity>(h.HashListID));
    EXPECT_TRUE(log.has(L"int to hash failed", L"ERROR"));
    std::shared_ptr<E::HashListsEntity> out;
    // selectEntity gives null for a damaged row as it does for a missing one; callers that need to
    // know about the damage must use the status returned here.
    EXPECT_NE(DBCode::OK, db.lookupEntity<E::HashListsEntity>(h.HashListID, out));
}

TEST_F(MainRecordsTest, OperationResultsOnMissingRowsAndTables)
{
    LogCapture log;
    E::PathListsEntity gone{12345, L"u", L"p", L"l"};
    // The statement runs but changes no row, which is reported through the return code alone. The
    // log stays empty because SQLite saw no error.
    EXPECT_EQ(DBCode::DBAdapterError, db.updateEntity(gone));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(nullptr, db.selectEntity<E::PathListsEntity>(0));
    EXPECT_EQ(0, db.countAll<E::SettingsEntity>());
    EXPECT_TRUE(log.lines().empty());

    std::vector<std::shared_ptr<E::PathListsEntity>> paths;
    EXPECT_EQ(DBCode::OK, db.lookupAll(paths));
    EXPECT_TRUE(paths.empty());

    ASSERT_EQ(0, rawExec(db.handle(), "DROP TABLE PathLists;"));
    // Only PathLists is gone; reads of other tables go on working.
    EXPECT_TRUE(db.select<E::SettingsEntity>().empty());
    EXPECT_TRUE(db.selectFiltered<E::PathListsEntity>(L"u").empty());
    // Code 1 is the general SQLITE_ERROR, here raised because the table no longer exists.
    EXPECT_TRUE(log.has(L"err code '1': 'no such table: PathLists'", L"ERROR"));
    // Told from an empty table.
    EXPECT_NE(DBCode::OK, db.lookupAll(paths));
    // PathLists has no hash select: the not-meant line.
    EXPECT_TRUE(db.selectByHash<E::PathListsEntity>(L"h").empty());
    EXPECT_TRUE(log.has(L"is by design not intended to be used with 'struct VL::DBAdapter::Entities::PathListsEntity'"));
}

TEST(MainRecordsDeathTest, InsertingAStoredRecordIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PrivateRoot root;
    TempDir dir;
    MainDBAdapter db(&Logger::instance());
    ASSERT_EQ(DBCode::OK, db.initialize(widePath(dir / "d.db")));
    // The key is already 3, so the record counts as stored. The tables are not created in this
    // test: the check has to strike before any statement reaches the database.
    E::ListsEntity list{3, 1, L"L"};
    EXPECT_DEATH(db.insertEntity(list), "When inserting, the primary key must be empty");
}

}  // namespace
