#include "VlAgentCommon/DBAdapter/MainDBAdapter.h"

#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DBAdapter {

using namespace Entities;
using DBAdapterImpl::DBEntity;
using DBAdapterImpl::Statement;
using VL::Enums::LogLevel;

DBCode MainDBAdapter::createTables()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"MainDBAdapter is about to create its tables.");
    requireOpenTransaction();
    for (const std::string* text : {&DBEntity<SettingsEntity>::sql().create, &DBEntity<PolicyRulesEntity>::sql().create,
                                    &DBEntity<ListsEntity>::sql().create, &DBEntity<HashListsEntity>::sql().create,
                                    &DBEntity<CertificateListsEntity>::sql().create,
                                    &DBEntity<PathListsEntity>::sql().create}) {
        const DBCode code = execute(text->c_str(), true);
        if (code != DBCode::OK) {
            return code;
        }
    }
    return DBCode::OK;
}

std::vector<std::shared_ptr<HashListsEntity>> MainDBAdapter::hashRows(std::int64_t settingsID,
                                                                      const std::wstring& hash, bool firstOnly)
{
    static constexpr const char* op = "VL::DBAdapter::MainDBAdapter::selectHashListsEntryIfExists";
    static const char* const sql =
        "\nSELECT HashListID, SettingsID, Hash1_4, Hash5_12, Hash13_20, ListID\n"
        "FROM HashLists\n"
        "WHERE SettingsID=? AND Hash1_4=? AND Hash5_12=? AND Hash13_20=? ORDER BY HashListID ASC;\n";
    return selectRows<HashListsEntity>(
        op, sql,
        [&](sqlite3_stmt* stmt) {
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

std::int64_t MainDBAdapter::selectPolicyRulesEntryIfExists(const std::wstring& policyRuleUUID)
{
    static constexpr const char* op = "VL::DBAdapter::MainDBAdapter::selectPolicyRulesEntryIfExists";
    Statement stmt;
    int rc = stmt.prepare(_db,
                          "SELECT PolicyRuleID FROM PolicyRules WHERE PolicyRuleUUID=? ORDER BY PolicyRulePriority "
                          "ASC, PolicyRuleID ASC LIMIT 1;");
    if (rc == SQLITE_OK) {
        rc = bindFilter(stmt.get(), 1, policyRuleUUID);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            return sqlite3_column_int64(stmt.get(), 0);
        }
        if (rc == SQLITE_DONE) {
            return 0;
        }
    }
    reportFailure(op, VL::typeName<PolicyRulesEntity>(), rc, false);
    return -1;
}

std::shared_ptr<SettingsEntity> MainDBAdapter::selectSettingsEntityByUUIDOrSID(const std::wstring& uuidOrSid)
{
    static constexpr const char* op = "VL::DBAdapter::MainDBAdapter::selectSettingsEntityByUUIDOrSID";
    static const std::string sql = [] {
        const std::string& all = DBEntity<SettingsEntity>::sql().selectAll;
        return all.substr(0, all.size() - 1) + " WHERE UserSID = ?1 OR UserUUID = ?1 ;";
    }();
    Statement stmt;
    int rc = stmt.prepare(_db, sql.c_str());
    if (rc == SQLITE_OK) {
        rc = bindFilter(stmt.get(), 1, uuidOrSid);
    }
    if (rc != SQLITE_OK) {
        reportFailure(op, VL::typeName<SettingsEntity>(), rc, false);
        return nullptr;
    }
    std::shared_ptr<SettingsEntity> found;
    for (;;) {
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) {
            return found;
        }
        if (rc != SQLITE_ROW) {
            break;
        }
        if (found != nullptr) {
            // One user's SID equals another user's UUID: the rows disagree about who this is.
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"selectSettingsEntityBySID tries to read multiple rows ('%s')",
                   uuidOrSid);
            return nullptr;
        }
        try {
            found = DBEntity<SettingsEntity>::read(stmt.get());
        } catch (const std::exception& e) {
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                   L"Exception on reading a 'SettingsEntity' by SID from the DB: %S.", e.what());
            break;
        }
    }
    reportFailure(op, VL::typeName<SettingsEntity>(), rc, false);
    return nullptr;
}

}  // namespace VL::DBAdapter
