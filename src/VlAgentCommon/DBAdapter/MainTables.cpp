// Column tables of the main database.
#include "VlAgentCommon/DBAdapter/DBEntity.h"

namespace VL::DBAdapter::DBAdapterImpl {

using namespace Entities;
using Values::NullList;

using Columns::optionalText;
using Columns::plainText;

namespace {

// Describes the Settings table, one row per user. Each column joins its SQL declaration to the
// field it fills, so the name, the type and the null rule stand in the same place as the C++
// member. SettingsID is the number by which HashLists and Lists name their user; PolicyRules and
// the path and certificate lists use the UserUUID text instead.
Table<SettingsEntity> makeSettings()
{
    using S = SettingsEntity;
    namespace C = Columns;
    Table<S> t;
    t.name = "Settings";
    t.intKey = &S::SettingsID;
    // AUTOINCREMENT keeps SQLite from giving a deleted row's id to a new one, so an old SettingsID
    // never comes to mean another user.
    t.intKeyDeclaration = "SettingsID INTEGER PRIMARY KEY AUTOINCREMENT";
    // Flags declared NOT NULL use boolean, while flags that may be null use nullableInteger, which
    // keeps "not set" apart from false. UserUUID and UserSID are unique each in its own column
    // only: nothing here stops one row's SID from equaling another row's UUID, the case
    // selectSettingsEntityByUUIDOrSID checks for.
    t.columns = {
        plainText<S>("UserUUID TEXT UNIQUE NOT NULL", &S::UserUUID),
        plainText<S>("UserSID TEXT UNIQUE NOT NULL", &S::UserSID),
        plainText<S>("UserName TEXT NOT NULL", &S::UserName),
        plainText<S>("MachineName TEXT NOT NULL", &S::MachineName),
        plainText<S>("MachineUUID TEXT NOT NULL", &S::MachineUUID),
        plainText<S>("UserDomain TEXT NOT NULL", &S::UserDomain),
        plainText<S>("UserDnsDomain TEXT NOT NULL", &S::UserDnsDomain),
        C::enumeration<S>("ClientState TEXT NOT NULL", &S::ClientState),
        C::boolean<S>("IsVLEnabled BOOLEAN NOT NULL", &S::IsVLEnabled),
        optionalText<S>("ServerUUID TEXT", &S::ServerUUID),
        optionalText<S>("ServerVersion TEXT", &S::ServerVersion),
        optionalText<S>("PolicyUUID TEXT", &S::PolicyUUID),
        optionalText<S>("PolicyDescription TEXT", &S::PolicyDescription),
        C::nullableInteger<S>("PolicyIsUserSpecific BOOLEAN", &S::PolicyIsUserSpecific),
        C::enumeration<S>("RequestedLockdownMode TEXT", &S::RequestedLockdownMode),
        optionalText<S>("ReportLockdownAsPolicyRuleUUID TEXT", &S::ReportLockdownAsPolicyRuleUUID),
        C::nullableInteger<S>("DisablePreemptiveKernelModeAccessPrevention BOOLEAN",
                              &S::DisablePreemptiveKernelModeAccessPrevention),
        optionalText<S>("PrimaryServerEndpointURI TEXT", &S::PrimaryServerEndpointURI),
        C::nullableInteger<S>("RequiresSecureConnection BOOLEAN", &S::RequiresSecureConnection),
        optionalText<S>("ProxyAddress TEXT", &S::ProxyAddress),
        optionalText<S>("ProxyProtocol TEXT", &S::ProxyProtocol),
        optionalText<S>("ProxyAuthUser TEXT", &S::ProxyAuthUser),
        optionalText<S>("ProxyAuthPassword TEXT", &S::ProxyAuthPassword),
        C::nullableInteger<S>("ProxyUseSystemSettings BOOLEAN", &S::ProxyUseSystemSettings),
        C::nullableInteger<S>("OnlineValidationIntervalSeconds INTEGER", &S::OnlineValidationIntervalSeconds),
        C::nullableInteger<S>("PollingIntervalSeconds INTEGER", &S::PollingIntervalSeconds),
        C::nullableInteger<S>("MinimumReportingIntervalSeconds INTEGER", &S::MinimumReportingIntervalSeconds),
        C::intList<S>("PushNotificationListenerPortRange TEXT", &S::PushNotificationListenerPortRange),
        C::enumeration<S>("SendReportsFor TEXT", &S::SendReportsFor),
        C::textList<S>("SelectedRulesForReporting TEXT", &S::SelectedRulesForReporting, NullList::Marker),
        C::textList<S>("DoNotReportPathsStartingWith TEXT", &S::DoNotReportPathsStartingWith, NullList::Marker),
        C::nullableInteger<S>("DisplaySystemTrayMenu BOOLEAN", &S::DisplaySystemTrayMenu),
        C::nullableInteger<S>("DisplayNotifications BOOLEAN", &S::DisplayNotifications),
        C::nullableInteger<S>("InventoryScanIntervalSeconds INTEGER", &S::InventoryScanIntervalSeconds),
        C::nullableInteger<S>("InventoryScanFirstTime INTEGER", &S::InventoryScanFirstTime),
        C::enumeration<S>("LogLevel TEXT", &S::LogLevel),
        C::nullableInteger<S>("LogMaxSizeMegabytes INTEGER", &S::LogMaxSizeMegabytes),
        C::nullableInteger<S>("LogMinAgeDays INTEGER", &S::LogMinAgeDays),
        C::enumeration<S>("PolicyTypeIfNoneMatch TEXT", &S::PolicyTypeIfNoneMatch),
        optionalText<S>("ReportNoneMatchAsPolicyRuleUUID TEXT", &S::ReportNoneMatchAsPolicyRuleUUID),
        C::enumeration<S>("PolicyTypeIfNewContentAndOffline TEXT", &S::PolicyTypeIfNewContentAndOffline),
        C::enumeration<S>("PolicyTypeIfAgentNoneOperational TEXT", &S::PolicyTypeIfAgentNoneOperational),
        C::markedText<S>("UsePolicyForUserUUID TEXT", &S::UsePolicyForUserUUID),
        optionalText<S>("ServerHost TEXT NOT NULL", &S::ServerHost),
        C::nullableInteger<S>("LastServerConnection INTEGER", &S::LastServerConnection),
        C::nullableInteger<S>("LastConnectionFailure INTEGER", &S::LastConnectionFailure),
        C::nullableInteger<S>("LastEventReport INTEGER", &S::LastEventReport),
        C::nullableInteger<S>("LastPolicyUpdate INTEGER", &S::LastPolicyUpdate),
        C::nullableInteger<S>("LastInventoryScan INTEGER", &S::LastInventoryScan),
        C::nullableInteger<S>("LastInventoryReport INTEGER", &S::LastInventoryReport),
        C::nullableInteger<S>("LastEvent INTEGER", &S::LastEvent),
        C::nullableInteger<S>("EventsAggregationStart INTEGER", &S::EventsAggregationStart),
        optionalText<S>("HttpLastModified TEXT", &S::HttpLastModified),
        optionalText<S>("HttpETag TEXT", &S::HttpETag),
        C::boolean<S>("IsLockdownEnabled BOOLEAN NOT NULL", &S::IsLockdownEnabled),
        C::boolean<S>("IsDriverEnabled BOOLEAN NOT NULL", &S::IsDriverEnabled),
    };
    t.blankLineAfter = {10, 39, 43, 44};
    return t;
}

// Describes the HashLists table, in which one field of the entity, the hash text, takes three
// columns. Those three stand together and in this order because HashColumns reads and binds them
// as a run.
Table<HashListsEntity> makeHashLists()
{
    using H = HashListsEntity;
    Table<H> t;
    t.name = "HashLists";
    t.intKey = &H::HashListID;
    t.intKeyDeclaration = "HashListID INTEGER PRIMARY KEY AUTOINCREMENT";
    // One Column entry with three declarations and a single read and bind function. The functions
    // take the position by value, so the step of three made by readHash and bindHash changes only
    // their own copy. A malformed hash stops the bind with an error, and a first part outside 32
    // bits makes the read throw.
    Column<H> hash{{"Hash1_4 INTEGER NOT NULL", "Hash5_12 INTEGER NOT NULL", "Hash13_20 INTEGER NOT NULL"},
                   [](sqlite3_stmt* s, int c, H& e) { e.Hash = HashColumns::readHash(s, c); },
                   [](sqlite3_stmt* s, int i, const H& e) { return HashColumns::bindHash(s, e.Hash, i); }};
    t.columns = {
        Columns::integer<H>("SettingsID INTEGER NOT NULL", &H::SettingsID),
        hash,
        Columns::integer<H>("ListID INTEGER NOT NULL", &H::ListID),
    };
    // The first 8 digits of the hash are enough to narrow one user's rows to a few; the other two
    // parts are then compared in the rows found. Since SettingsID leads, the index also serves the
    // delete by user, but a search by hash alone could not seek in it, which is why
    // lookupHashListsEntriesOfEveryUser names the users.
    t.indexes = {"CREATE INDEX IF NOT EXISTS HashLists_SettingsID_Hash_idx ON HashLists(SettingsID, Hash1_4);"};
    return t;
}

// Describes the PolicyRules table. Rows belong to a user through the UserUUID text, so a caller
// that holds only a SettingsID needs the Settings row first.
Table<PolicyRulesEntity> makePolicyRules()
{
    using P = PolicyRulesEntity;
    namespace C = Columns;
    Table<P> t;
    t.name = "PolicyRules";
    t.intKey = &P::PolicyRuleID;
    t.intKeyDeclaration = "PolicyRuleID INTEGER PRIMARY KEY AUTOINCREMENT";
    t.columns = {
        plainText<P>("UserUUID TEXT NOT NULL", &P::UserUUID),
        C::integer<P>("PolicyRulePriority INTEGER NOT NULL", &P::PolicyRulePriority),
        plainText<P>("PolicyRuleUUID TEXT NOT NULL", &P::PolicyRuleUUID),
        C::enumeration<P>("PolicyRuleType TEXT NOT NULL", &P::PolicyRuleType),
        C::textList<P>("PolicyRuleAppliesTo TEXT", &P::PolicyRuleAppliesTo, NullList::Empty),
        C::enumeration<P>("PolicyRuleListType TEXT", &P::PolicyRuleListType),
        C::enumeration<P>("ExtendedTrust TEXT", &P::ExtendedTrust),
        C::enumeration<P>("RequiredFileSignatureValidity TEXT", &P::RequiredFileSignatureValidity),
        C::nullableInteger<P>("FileSignatureValidWhenExpired BOOL", &P::FileSignatureValidWhenExpired),
        plainText<P>("PolicyRuleMessage TEXT NOT NULL", &P::PolicyRuleMessage),
        C::boolean<P>("IsLocal BOOL NOT NULL", &P::IsLocal),
    };
    // Within one user a priority is used once, so it alone fixes the order of that user's rules.
    // Two users may both have a rule of priority 1. Writing new rules over old ones needs the old
    // ones deleted first, or a repeated priority breaks this constraint.
    t.tableConstraint = "UNIQUE(UserUUID, PolicyRulePriority)";
    // Serves selectPolicyRulesEntryIfExists. The index is not unique, because the same rule UUID
    // may stand in the rows of several users; that query then picks by priority and, on a tie, by
    // id.
    t.indexes = {"CREATE INDEX IF NOT EXISTS PolicyRules_PolicyRuleUUID_idx ON PolicyRules(PolicyRuleUUID);"};
    return t;
}

// Builds the tables of paths and of certificates, which differ only in their names and the value
// column. The member pointers tell which fields of T hold the key and the value; T must also have
// UserUUID and ListUUID. The key is passed as a bare column name, since the type is added here,
// but valueDecl is a full declaration such as "Path TEXT NOT NULL".
template <class T>
Table<T> makeUserList(const char* name, const char* key, std::int64_t T::*keyField, const char* valueDecl,
                      std::wstring T::*valueField)
{
    Table<T> t;
    t.name = name;
    t.intKey = keyField;
    // The std::string is needed because two plain character pointers cannot be added.
    t.intKeyDeclaration = std::string(key) + " INTEGER PRIMARY KEY AUTOINCREMENT";
    t.columns = {
        plainText<T>("UserUUID TEXT NOT NULL", &T::UserUUID),
        plainText<T>(valueDecl, valueField),
        plainText<T>("ListUUID TEXT NOT NULL", &T::ListUUID),
    };
    // For "PathLists" this gives PathLists_UserUUID_ListUUID_idx on PathLists(UserUUID, ListUUID).
    // With UserUUID first, it serves both a search for one list of a user and one for all the
    // user's rows. The table name in it keeps the two index names apart, as index names are shared
    // by the whole database.
    t.indexes = {"CREATE INDEX IF NOT EXISTS " + std::string(name) + "_UserUUID_ListUUID_idx ON " + name +
                 "(UserUUID, ListUUID);"};
    return t;
}

// Describes the Lists table, which gives each list UUID of a user a number.
Table<ListsEntity> makeLists()
{
    using L = ListsEntity;
    Table<L> t;
    t.name = "Lists";
    t.intKey = &L::ListID;
    t.intKeyDeclaration = "ListID INTEGER PRIMARY KEY AUTOINCREMENT";
    t.columns = {
        Columns::integer<L>("SettingsID INTEGER NOT NULL", &L::SettingsID),
        plainText<L>("ListUUID TEXT NOT NULL", &L::ListUUID),
    };
    // The same list UUID may occur for different users but only once for each. SQLite backs the
    // constraint with an index of its own that starts with SettingsID, so the delete by user needs
    // no further one.
    t.tableConstraint = "UNIQUE(SettingsID, ListUUID)";
    return t;
}

}  // namespace

// This pair of functions is repeated for each entity. The table is built at the first call, and
// the language makes that happen once even with several threads. References to it stay valid until
// the program ends.
template <>
const Table<SettingsEntity>& DBEntity<SettingsEntity>::table()
{
    static const Table<SettingsEntity> t = makeSettings();
    return t;
}
template <>
const EntitySql& DBEntity<SettingsEntity>::sql()
{
    // Calling table() here builds the table first if needed, so the order in which the two
    // functions are first used does not matter.
    static const EntitySql s = table().generate();
    return s;
}

template <>
const Table<HashListsEntity>& DBEntity<HashListsEntity>::table()
{
    static const Table<HashListsEntity> t = makeHashLists();
    return t;
}
template <>
const EntitySql& DBEntity<HashListsEntity>::sql()
{
    // The lambda runs once, at the first call, and lets the generated statements be completed
    // before they become const. Reads by hash have their own SQL in MainDBAdapter, so only the
    // delete is added.
    static const EntitySql s = [] {
        EntitySql g = table().generate();
        // Removes all of one user's rows, whatever list they belong to. The parameter is the
        // integer SettingsID.
        g.deleteFiltered = "DELETE FROM HashLists WHERE SettingsID = ?;";
        return g;
    }();
    return s;
}

template <>
const Table<PolicyRulesEntity>& DBEntity<PolicyRulesEntity>::table()
{
    static const Table<PolicyRulesEntity> t = makePolicyRules();
    return t;
}
template <>
const EntitySql& DBEntity<PolicyRulesEntity>::sql()
{
    static const EntitySql s = [] {
        EntitySql g = table().generate();
        // selectAllWith puts the tail behind the generated column list, so a column added to the
        // table is read here without another edit. Rules come with the lowest priority number
        // first.
        g.selectFiltered = g.selectAllWith(" WHERE UserUUID = ? ORDER BY PolicyRulePriority ASC, PolicyRuleID ASC;");
        // Takes the UserUUID text, unlike the deletes of HashLists and Lists, which take the
        // number.
        g.deleteFiltered = "DELETE FROM PolicyRules WHERE UserUUID = ?;";
        return g;
    }();
    return s;
}

template <>
const Table<PathListsEntity>& DBEntity<PathListsEntity>::table()
{
    static const Table<PathListsEntity> t = makeUserList<PathListsEntity>(
        "PathLists", "PathListID", &PathListsEntity::PathListID, "Path TEXT NOT NULL", &PathListsEntity::Path);
    return t;
}
template <>
const EntitySql& DBEntity<PathListsEntity>::sql()
{
    static const EntitySql s = [] {
        EntitySql g = table().generate();
        // Filters by user alone, so the rows of all the user's lists come back together, in key
        // order and not grouped by list.
        g.selectFiltered = g.selectAllWith(" WHERE UserUUID=? ORDER BY PathListID ASC;");
        // Deletes across all lists of the user; a single list cannot be chosen with this
        // statement.
        g.deleteFiltered = "DELETE FROM PathLists WHERE UserUUID = ?;";
        return g;
    }();
    return s;
}

template <>
const Table<CertificateListsEntity>& DBEntity<CertificateListsEntity>::table()
{
    // Key name, key field, value declaration and value field must name the same columns: the
    // compiler checks the field types but not that the text fits the field.
    static const Table<CertificateListsEntity> t = makeUserList<CertificateListsEntity>(
        "CertificateLists", "CertificateListID", &CertificateListsEntity::CertificateListID,
        "Certificate TEXT NOT NULL", &CertificateListsEntity::Certificate);
    return t;
}
template <>
const EntitySql& DBEntity<CertificateListsEntity>::sql()
{
    static const EntitySql s = [] {
        EntitySql g = table().generate();
        // Works like the PathLists select but sorts by this table's own key, so the two texts
        // cannot be shared as they stand.
        g.selectFiltered = g.selectAllWith(" WHERE UserUUID=? ORDER BY CertificateListID ASC;");
        g.deleteFiltered = "DELETE FROM CertificateLists WHERE UserUUID = ?;";
        return g;
    }();
    return s;
}

template <>
const Table<ListsEntity>& DBEntity<ListsEntity>::table()
{
    static const Table<ListsEntity> t = makeLists();
    return t;
}
template <>
const EntitySql& DBEntity<ListsEntity>::sql()
{
    static const EntitySql s = [] {
        EntitySql g = table().generate();
        // Deletes by the integer SettingsID, as for HashLists. It touches the Lists table only;
        // rows of HashLists go by their own delete statement.
        g.deleteFiltered = "DELETE FROM Lists WHERE SettingsID = ?;";
        return g;
    }();
    return s;
}

}  // namespace VL::DBAdapter::DBAdapterImpl
