/*
 * Compares the complete schema that the main, monitor and scan adapters create with texts written
 * out here. Each test hands its adapter's database and a list of names and statements to
 * expectSchema, which looks up every name in sqlite_master, compares the text character by
 * character and then makes sure that nothing unlisted exists. A change to a table or index in an
 * adapter therefore needs the same change here, down to spaces and line breaks. The three fixture
 * aliases give the tests separate suite names, which lets them share one test name.
 */
#include "Fixtures.h"

namespace {

using namespace VL::Test;
using MainSchemaTextTest = AdapterFixture<VL::DBAdapter::MainDBAdapter>;
using MonitorSchemaTextTest = AdapterFixture<VL::DBAdapter::MonitorDBAdapter>;
using ScanSchemaTextTest = AdapterFixture<VL::DBAdapter::ScanDBAdapter>;

// The statement texts as SQLite keeps them in sqlite_master (it drops "IF NOT EXISTS" and the
// closing ";"), every table and index, written out in full so any drift in a declaration, a
// blank line or the closing shows.
struct SchemaText {
    // The table's or index's name as sqlite_master lists it. Tables and indexes share one set of
    // names in SQLite, so the name alone identifies the entry and no type is needed.
    const char* name;
    // The expected statement, complete from CREATE to the last parenthesis. Both members point to
    // string literals, which live as long as the program, so nothing has to be copied or freed.
    const char* sql;
};

// Takes any adapter that offers handle(), and reads through that connection, so it sees the schema
// exactly as the adapter left it. The order of the expected entries does not matter, because each
// is looked up by name.
template <class A>
void expectSchema(A& db, const std::vector<SchemaText>& expected)
{
    std::vector<std::string> names;
    for (const SchemaText& e : expected) {
        // This is a non-fatal check, so one run reports every entry that differs, each labelled
        // with its name. The name is joined into the SQL as it stands, which works because the
        // lists hold plain identifiers; one with a quote in it would break the statement.
        EXPECT_EQ(e.sql, rawText(db.handle(), "SELECT sql FROM sqlite_master WHERE name = '" + std::string(e.name) + "';"))
            << e.name;
        names.push_back(e.name);
    }
    // Nothing else of ours (sqlite_sequence belongs to AUTOINCREMENT).
    const std::string count = rawText(db.handle(), "SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%';");
    // Together with the lookups above, an equal count means that the two sets are the same: a
    // listed object that is absent fails its own lookup, and an extra one makes the count too
    // high. This relies on the lists naming each object once. The sqlite_ filter also leaves out
    // the automatic indexes that SQLite creates for UNIQUE constraints and for text primary keys;
    // those have no statement text of their own, so they cannot be listed.
    EXPECT_EQ(std::to_string(names.size()), count);
}

// Kept apart from the list below only for its length. The literals join into one text, so a comma
// slipped in between two lines would end it early. The lines holding just a line break are blank
// lines inside the statement, which SQLite stores as they are. The order of the columns counts as
// well: a column added later by ALTER TABLE is appended to the stored text and would not match a
// table created with that column in its proper place.
const char* const kSettings =
    "CREATE TABLE Settings (\n"
    "SettingsID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "UserUUID TEXT UNIQUE NOT NULL,\n"
    "UserSID TEXT UNIQUE NOT NULL,\n"
    "UserName TEXT NOT NULL,\n"
    "MachineName TEXT NOT NULL,\n"
    "MachineUUID TEXT NOT NULL,\n"
    "UserDomain TEXT NOT NULL,\n"
    "UserDnsDomain TEXT NOT NULL,\n"
    "ClientState TEXT NOT NULL,\n"
    "IsVLEnabled BOOLEAN NOT NULL,\n"
    "\n"
    "ServerUUID TEXT,\n"
    "ServerVersion TEXT,\n"
    "PolicyUUID TEXT,\n"
    "PolicyDescription TEXT,\n"
    "PolicyIsUserSpecific BOOLEAN,\n"
    "RequestedLockdownMode TEXT,\n"
    "ReportLockdownAsPolicyRuleUUID TEXT,\n"
    "DisablePreemptiveKernelModeAccessPrevention BOOLEAN,\n"
    "PrimaryServerEndpointURI TEXT,\n"
    "RequiresSecureConnection BOOLEAN,\n"
    "ProxyAddress TEXT,\n"
    "ProxyProtocol TEXT,\n"
    "ProxyAuthUser TEXT,\n"
    "ProxyAuthPassword TEXT,\n"
    "ProxyUseSystemSettings BOOLEAN,\n"
    "OnlineValidationIntervalSeconds INTEGER,\n"
    "PollingIntervalSeconds INTEGER,\n"
    "MinimumReportingIntervalSeconds INTEGER,\n"
    "PushNotificationListenerPortRange TEXT,\n"
    "SendReportsFor TEXT,\n"
    "SelectedRulesForReporting TEXT,\n"
    "DoNotReportPathsStartingWith TEXT,\n"
    "DisplaySystemTrayMenu BOOLEAN,\n"
    "DisplayNotifications BOOLEAN,\n"
    "InventoryScanIntervalSeconds INTEGER,\n"
    "InventoryScanFirstTime INTEGER,\n"
    "LogLevel TEXT,\n"
    "LogMaxSizeMegabytes INTEGER,\n"
    "LogMinAgeDays INTEGER,\n"
    "\n"
    "PolicyTypeIfNoneMatch TEXT,\n"
    "ReportNoneMatchAsPolicyRuleUUID TEXT,\n"
    "PolicyTypeIfNewContentAndOffline TEXT,\n"
    "PolicyTypeIfAgentNoneOperational TEXT,\n"
    "\n"
    "UsePolicyForUserUUID TEXT,\n"
    "\n"
    "ServerHost TEXT NOT NULL,\n"
    "LastServerConnection INTEGER,\n"
    "LastConnectionFailure INTEGER,\n"
    "LastEventReport INTEGER,\n"
    "LastPolicyUpdate INTEGER,\n"
    "LastInventoryScan INTEGER,\n"
    "LastInventoryReport INTEGER,\n"
    "LastEvent INTEGER,\n"
    "EventsAggregationStart INTEGER,\n"
    "HttpLastModified TEXT,\n"
    "HttpETag TEXT,\n"
    "IsLockdownEnabled BOOLEAN NOT NULL,\n"
    "IsDriverEnabled BOOLEAN NOT NULL)";

// Covers six tables and four indexes, so the final count has to be 10. A database with any other
// number of objects fails even when each listed text matches.
TEST_F(MainSchemaTextTest, TablesAreStoredWithTheirExactTexts)
{
    // Small differences in spelling are meant to be kept. PolicyRules declares BOOL where Settings
    // has BOOLEAN; SQLite treats both as numeric, but the texts differ. Tables that end in a
    // UNIQUE constraint close with a space before the parenthesis, the others without one. The
    // index on HashLists holds SettingsID and Hash1_4 only, so a search through it still has to
    // read the row to compare the other two hash columns. The certificate and path lists are
    // indexed by user and list together, which serves a search by user alone too, but not one by
    // list alone.
    expectSchema(db,
                 {
                     {"Settings", kSettings},
                     {"PolicyRules",
                      "CREATE TABLE PolicyRules (\n"
                      "PolicyRuleID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                      "UserUUID TEXT NOT NULL,\n"
                      "PolicyRulePriority INTEGER NOT NULL,\n"
                      "PolicyRuleUUID TEXT NOT NULL,\n"
                      "PolicyRuleType TEXT NOT NULL,\n"
                      "PolicyRuleAppliesTo TEXT,\n"
                      "PolicyRuleListType TEXT,\n"
                      "ExtendedTrust TEXT,\n"
                      "RequiredFileSignatureValidity TEXT,\n"
                      "FileSignatureValidWhenExpired BOOL,\n"
                      "PolicyRuleMessage TEXT NOT NULL,\n"
                      "IsLocal BOOL NOT NULL,\n"
                      "UNIQUE(UserUUID, PolicyRulePriority) )"},
                     {"PolicyRules_PolicyRuleUUID_idx",
                      "CREATE INDEX PolicyRules_PolicyRuleUUID_idx ON PolicyRules(PolicyRuleUUID)"},
                     {"Lists",
                      "CREATE TABLE Lists (\n"
                      "ListID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                      "SettingsID INTEGER NOT NULL,\n"
                      "ListUUID TEXT NOT NULL,\n"
                      "UNIQUE(SettingsID, ListUUID) )"},
                     {"HashLists",
                      "CREATE TABLE HashLists (\n"
                      "HashListID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                      "SettingsID INTEGER NOT NULL,\n"
                      "Hash1_4 INTEGER NOT NULL,\n"
                      "Hash5_12 INTEGER NOT NULL,\n"
                      "Hash13_20 INTEGER NOT NULL,\n"
                      "ListID INTEGER NOT NULL)"},
                     {"HashLists_SettingsID_Hash_idx",
                      "CREATE INDEX HashLists_SettingsID_Hash_idx ON HashLists(SettingsID, Hash1_4)"},
                     {"CertificateLists",
                      "CREATE TABLE CertificateLists (\n"
                      "CertificateListID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                      "UserUUID TEXT NOT NULL,\n"
                      "Certificate TEXT NOT NULL,\n"
                      "ListUUID TEXT NOT NULL)"},
                     {"CertificateLists_UserUUID_ListUUID_idx",
                      "CREATE INDEX CertificateLists_UserUUID_ListUUID_idx ON CertificateLists(UserUUID, ListUUID)"},
                     {"PathLists",
                      "CREATE TABLE PathLists (\n"
                      "PathListID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                      "UserUUID TEXT NOT NULL,\n"
                      "Path TEXT NOT NULL,\n"
                      "ListUUID TEXT NOT NULL)"},
                     {"PathLists_UserUUID_ListUUID_idx",
                      "CREATE INDEX PathLists_UserUUID_ListUUID_idx ON PathLists(UserUUID, ListUUID)"},
                 });
}

// Covers two tables and two indexes, so the count has to be 4. These are the indexes that
// MonitorRecordsTest drops and expects createTables to bring back; renaming one here means
// changing its name there too.
TEST_F(MonitorSchemaTextTest, TablesAreStoredWithTheirExactTexts)
{
    // Events is the only table here that spells out NOT NULL on its AUTOINCREMENT key.
    // Events_Locked_idx is a partial index: it has entries just for rows whose IsLocked is not 0,
    // so open rows add nothing to it, and SQLite can use it only for a query whose condition
    // implies IsLocked. Each entry also ends with the row's id, so a user's highest flagged id can
    // be found in the index alone. UNIQUE(Hash, PolicyRuleUUID) is what makes the second insert of
    // the same trusted hash fail in MonitorRecordsTest.
    expectSchema(db, {
                                 {"Events",
                                  "CREATE TABLE Events (\n"
                                  "EventID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
                                  "UserUUID TEXT NOT NULL,\n"
                                  "\n"
                                  "PolicyUUID TEXT NOT NULL,\n"
                                  "PolicyDescription TEXT,\n"
                                  "ClientState TEXT NOT NULL,\n"
                                  "AppliedLockdownMode TEXT NOT NULL,\n"
                                  "UsingPreemptiveKernelModeAccessPrevention BOOLEAN NOT NULL,\n"
                                  "TimeZoneOffsetMinutes INTEGER NOT NULL,\n"
                                  "TimeZoneDSTOffsetMinutes INTEGER NOT NULL,\n"
                                  "IPAddressList TEXT,\n"
                                  "\n"
                                  "TimeOfFirstEvent INTEGER NOT NULL,\n"
                                  "NumberOfEvents INTEGER NOT NULL,\n"
                                  "FileHash TEXT NOT NULL,\n"
                                  "ProcessOwner TEXT,\n"
                                  "ProcessCommandline TEXT,\n"
                                  "ExecutionEnvironment TEXT,\n"
                                  "AppliedRule TEXT,\n"
                                  "AppliedRuleDescription TEXT,\n"
                                  "AppliedAction TEXT NOT NULL,\n"
                                  "FileLocation TEXT NOT NULL,\n"
                                  "FileCreated INTEGER NOT NULL,\n"
                                  "FileLastModified INTEGER NOT NULL,\n"
                                  "FileOwner TEXT,\n"
                                  "Tags TEXT,\n"
                                  "\n"
                                  "TimeOfLastEvent INTEGER NOT NULL,\n"
                                  "ReportWindowStart INTEGER NOT NULL,\n"
                                  "ReportWindowEnd INTEGER NOT NULL,\n"
                                  "IsLocked BOOLEAN NOT NULL)"},
                                 {"Events_FileHash_idx", "CREATE INDEX Events_FileHash_idx ON Events(FileHash)"},
                                 {"Events_Locked_idx",
                                  "CREATE INDEX Events_Locked_idx ON Events(UserUUID) WHERE IsLocked"},
                                 {"TrustedHashes",
                                  "CREATE TABLE TrustedHashes (\n"
                                  "TrustedHashID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                  "Hash TEXT NOT NULL,\n"
                                  "PolicyRuleUUID TEXT NOT NULL,\n"
                                  "ExtendedTrust TEXT NOT NULL,\n"
                                  "UNIQUE(Hash, PolicyRuleUUID) )"},
                             });
}

// Covers four tables and three indexes, so the count has to be 7.
TEST_F(ScanSchemaTextTest, TablesAreStoredWithTheirExactTexts)
{
    // Inventory and FileAttributes have the hash itself as primary key, which allows one row per
    // file content and needs no separate index on it. Locations and Signatures may hold many rows
    // for one hash, so they have numeric ids and an index on Hash for selecting by it. In
    // Signatures, HashChainID ties together the certificate rows of one chain, and its own index
    // serves searches by chain number. No foreign keys are declared, so SQLite itself does not
    // remove or refuse locations and signatures when their inventory row goes.
    expectSchema(db, {
                                 {"Inventory",
                                  "CREATE TABLE Inventory (\n"
                                  "Hash TEXT PRIMARY KEY,\n"
                                  "FileSize INTEGER NOT NULL,\n"
                                  "FileType TEXT,\n"
                                  "SignatureStatus TEXT NOT NULL)"},
                                 {"FileAttributes",
                                  "CREATE TABLE FileAttributes (\n"
                                  "Hash TEXT PRIMARY KEY,\n"
                                  "OriginalFileName TEXT,\n"
                                  "FileVersion TEXT,\n"
                                  "FileDescription TEXT,\n"
                                  "ProductVersion TEXT,\n"
                                  "ProductName TEXT,\n"
                                  "Company TEXT,\n"
                                  "Copyright TEXT,\n"
                                  "Language TEXT,\n"
                                  "RequestedPrivilege TEXT)"},
                                 {"Locations",
                                  "CREATE TABLE Locations (\n"
                                  "LocationID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                  "Hash TEXT NOT NULL,\n"
                                  "Location TEXT NOT NULL,\n"
                                  "Created INTEGER NOT NULL,\n"
                                  "LastModified INTEGER NOT NULL,\n"
                                  "Owner TEXT NOT NULL)"},
                                 {"Locations_Hash_idx", "CREATE INDEX Locations_Hash_idx ON Locations(Hash)"},
                                 {"Signatures",
                                  "CREATE TABLE Signatures (\n"
                                  "SignatureID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                  "Hash TEXT NOT NULL,\n"
                                  "HashChainID INTEGER NOT NULL,\n"
                                  "Subject TEXT NOT NULL,\n"
                                  "ValidFrom INTEGER NOT NULL,\n"
                                  "ValidTo INTEGER NOT NULL,\n"
                                  "IsSelfSigned BOOL NOT NULL)"},
                                 {"Signatures_Hash_idx", "CREATE INDEX Signatures_Hash_idx ON Signatures(Hash)"},
                                 {"Signatures_HashChainID_idx",
                                  "CREATE INDEX Signatures_HashChainID_idx ON Signatures(HashChainID)"},
                             });
}

}  // namespace
