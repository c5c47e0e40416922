#pragma once
// The main database "VlAgentMain.db": users' settings, policy rules and hash, path and
// certificate lists.
#include "VlAgentCommon/DBAdapter/DBAdapter.h"

namespace VL::DBAdapter {

using VL::Enums::DBCode;

class MainDBAdapter : public DBAdapterImpl::DBAdapter {
public:
    using DBAdapterImpl::DBAdapter::DBAdapter;
    using DBAdapterImpl::DBAdapter::selectFiltered;

    // Inside the store's first write transaction.
    DBCode createTables();

    // The first row (lowest HashListID) of the user with that hash, null when none or on failure.
    std::shared_ptr<Entities::HashListsEntity> selectHashListsEntryIfExists(std::int64_t settingsID,
                                                                            const std::wstring& hash);
    // Every row of the user with that hash (one hash may stand in several lists), in key order;
    // empty when none or on failure.
    std::vector<std::shared_ptr<Entities::HashListsEntity>> selectHashListsEntries(std::int64_t settingsID,
                                                                                   const std::wstring& hash);
    // Every row with that hash of a user who has a Settings row (one index search per row), by
    // SettingsID, then key; not OK, with no rows, when the read failed.
    DBCode lookupHashListsEntriesOfEveryUser(const std::wstring& hash,
                                             std::vector<std::shared_ptr<Entities::HashListsEntity>>& rows);
    // The rule with that UUID (any user) of the lowest priority, then id; 0 none, -1 failure.
    std::int64_t selectPolicyRulesEntryIfExists(const std::wstring& policyRuleUUID);
    // The row whose UserSID or UserUUID equals the text; null when none or on failure (a second
    // matching row is logged as an error).
    std::shared_ptr<Entities::SettingsEntity> selectSettingsEntityByUUIDOrSID(const std::wstring& uuidOrSid);

    // The rows of one user and list (PathListsEntity or CertificateListsEntity) in key order;
    // an empty list UUID gives all the user's rows of the table.
    template <class T>
    std::vector<std::shared_ptr<T>> selectFiltered(const std::wstring& userUUID, const std::wstring& listUUID);

private:
    std::vector<std::shared_ptr<Entities::HashListsEntity>> hashRows(std::int64_t settingsID, const std::wstring& hash,
                                                                     bool firstOnly);
    template <class T>
    static const std::string& listFilterSql();
};

}  // namespace VL::DBAdapter

VL_DECLARE_TYPE_NAME(VL::DBAdapter::MainDBAdapter, "class VL::DBAdapter::MainDBAdapter")

#include "VlAgentCommon/DBAdapter/inline/MainDBAdapterFiltered.h"
