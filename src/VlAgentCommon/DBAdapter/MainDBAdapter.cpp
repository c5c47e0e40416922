/*
 * Answers the queries of the main database by pairing SQL text with a small function that binds
 * its parameters, and handing both to the shared helpers of the base class. Hash queries go
 * through HashColumns::bindHash, since a hash is stored as three integer columns and not as text.
 * The two hash reads for one user share hashRows and differ only in how many rows they take. How a
 * failure shows depends on the method: null, an empty list, -1 or a DBCode.
 */
#include "VlAgentCommon/DBAdapter/MainDBAdapter.h"

#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DBAdapter {

using namespace Entities;
using DBAdapterImpl::DBEntity;
using VL::Enums::LogLevel;

DBCode MainDBAdapter::createTables()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"MainDBAdapter is about to create its tables.");
    // The list holds pointers to strings inside the static EntitySql objects, which live until the
    // program ends. A new table of this database needs its create statement added here.
    return createTablesFrom({&DBEntity<SettingsEntity>::sql().create, &DBEntity<PolicyRulesEntity>::sql().create,
                             &DBEntity<ListsEntity>::sql().create, &DBEntity<HashListsEntity>::sql().create,
                             &DBEntity<CertificateListsEntity>::sql().create,
                             &DBEntity<PathListsEntity>::sql().create});
}

std::vector<std::shared_ptr<HashListsEntity>> MainDBAdapter::hashRows(std::int64_t settingsID,
                                                                      const std::wstring& hash, bool firstOnly)
{
    static constexpr const char* op = "VL::DBAdapter::MainDBAdapter::selectHashListsEntryIfExists";
    // The selected columns stand in the order of the HashLists column table, key first, and are
    // read by position. A column added to that table must be added here and in
    // lookupHashListsEntriesOfEveryUser too.
    static const char* const sql =
        "\nSELECT HashListID, SettingsID, Hash1_4, Hash5_12, Hash13_20, ListID\n"
        "FROM HashLists\n"
        "WHERE SettingsID=? AND Hash1_4=? AND Hash5_12=? AND Hash13_20=? ORDER BY HashListID ASC;\n";
    // The number after the bind function limits the rows: 1 stops at the lowest HashListID, 0
    // reads them all.
    return selectRows<HashListsEntity>(
        op, sql,
        [&](sqlite3_stmt* stmt) {
            // Parameter 1 is the user, so the hash parts take 2, 3 and 4. A hash that is not 40
            // hex digits makes bindHash return SQLITE_MISUSE, and the query fails instead of
            // finding nothing.
            int index = 2;
            int rc = bindFilter(stmt, 1, settingsID);
            return rc == SQLITE_OK ? DBAdapterImpl::HashColumns::bindHash(stmt, hash, index) : rc;
        },
        firstOnly ? 1 : 0, L"Exception on reading a 'HashListsEntity' by Hash from the DB: %S.");
}

std::shared_ptr<HashListsEntity> MainDBAdapter::selectHashListsEntryIfExists(std::int64_t settingsID,
                                                                             const std::wstring& hash)
{
    std::vector<std::shared_ptr<HashListsEntity>> rows = hashRows(settingsID, hash, true);
    return rows.empty() ? nullptr : rows.front();
}

std::vector<std::shared_ptr<HashListsEntity>> MainDBAdapter::selectHashListsEntries(std::int64_t settingsID,
                                                                                    const std::wstring& hash)
{
    return hashRows(settingsID, hash, false);
}

DBCode MainDBAdapter::lookupHashListsEntriesOfEveryUser(const std::wstring& hash,
                                                        std::vector<std::shared_ptr<HashListsEntity>>& rows)
{
    static constexpr const char* op = "VL::DBAdapter::MainDBAdapter::lookupHashListsEntriesOfEveryUser";
    // The IN list of row ids lets the (SettingsID, Hash1_4) index serve each user in turn.
    static const char* const sql =
        "\nSELECT HashListID, SettingsID, Hash1_4, Hash5_12, Hash13_20, ListID\n"
        "FROM HashLists\n"
        "WHERE SettingsID IN (SELECT SettingsID FROM Settings) AND Hash1_4=? AND Hash5_12=? AND Hash13_20=?\n"
        "ORDER BY SettingsID ASC, HashListID ASC;\n";
    return lookupRows<HashListsEntity>(
        rows, op, sql,
        [&](sqlite3_stmt* stmt) {
            // The users come from the subquery and need no parameter, so the hash parts start at 1
            // and fill 1 to 3.
            int index = 1;
            return DBAdapterImpl::HashColumns::bindHash(stmt, hash, index);
        },
        0, L"Exception on reading a 'HashListsEntity' by Hash from the DB: %S.");
}

std::int64_t MainDBAdapter::selectPolicyRulesEntryIfExists(const std::wstring& policyRuleUUID)
{
    // Row ids handed out by AUTOINCREMENT start at 1, so 0 for no match and -1 for a failure
    // cannot be mistaken for a rule.
    std::int64_t id = 0;
    const bool ok = selectInt64<PolicyRulesEntity>(
        "VL::DBAdapter::MainDBAdapter::selectPolicyRulesEntryIfExists",
        "SELECT PolicyRuleID FROM PolicyRules WHERE PolicyRuleUUID=? ORDER BY PolicyRulePriority ASC, PolicyRuleID "
        "ASC LIMIT 1;",
        [&](sqlite3_stmt* stmt) { return bindFilter(stmt, 1, policyRuleUUID); }, id);
    return ok ? id : -1;
}

std::shared_ptr<SettingsEntity> MainDBAdapter::selectSettingsEntityByUUIDOrSID(const std::wstring& uuidOrSid)
{
    // ?1 stands in both conditions, so one bind serves both columns, and a row that matches twice
    // still comes back once. UserSID and UserUUID are each unique, so at most two rows can match:
    // one by SID and another by UUID.
    static const std::string sql =
        DBEntity<SettingsEntity>::sql().selectAllWith(" WHERE UserSID = ?1 OR UserUUID = ?1 ;");
    // Two rows are read to see whether a second one matches.
    const std::vector<std::shared_ptr<SettingsEntity>> rows = selectRows<SettingsEntity>(
        "VL::DBAdapter::MainDBAdapter::selectSettingsEntityByUUIDOrSID", sql.c_str(),
        [&](sqlite3_stmt* stmt) { return bindFilter(stmt, 1, uuidOrSid); }, 2,
        L"Exception on reading a 'SettingsEntity' by SID from the DB: %S.");
    // Picking either row could apply one user's settings to another, so neither is returned.
    if (rows.size() > 1) {
        // One user's SID equals another user's UUID: the rows disagree about who this is.
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"selectSettingsEntityBySID tries to read multiple rows ('%s')",
               uuidOrSid);
        return nullptr;
    }
    return rows.empty() ? nullptr : rows.front();
}

}  // namespace VL::DBAdapter
