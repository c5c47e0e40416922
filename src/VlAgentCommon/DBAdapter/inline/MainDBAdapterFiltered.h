/*
 * Narrows list selects by a second key: selectFiltered hands an empty listUUID to
 * DBAdapterImpl::DBAdapter's one-key select, and otherwise runs the text of listFilterSql with
 * both keys bound. Include this before the first use of these templates, because a specialisation
 * must be declared before it would be instantiated.
 */
#pragma once
// The two-key list selects of MainDBAdapter.
#include "VlAgentCommon/DBAdapter/MainDBAdapter.h"

namespace VL::DBAdapter {

template <>
inline const std::string& MainDBAdapter::listFilterSql<Entities::PathListsEntity>()
{
    static const std::string sql = DBAdapterImpl::DBEntity<Entities::PathListsEntity>::sql().selectAllWith(
        " WHERE UserUUID=? AND ListUUID=? ORDER BY PathListID ASC;");
    return sql;
}

template <>
inline const std::string& MainDBAdapter::listFilterSql<Entities::CertificateListsEntity>()
{
    static const std::string sql = DBAdapterImpl::DBEntity<Entities::CertificateListsEntity>::sql().selectAllWith(
        " WHERE UserUUID=? AND ListUUID=? ORDER BY CertificateListID ASC;");
    return sql;
}

template <class T>
std::vector<std::shared_ptr<T>> MainDBAdapter::selectFiltered(const std::wstring& userUUID,
                                                              const std::wstring& listUUID)
{
    static constexpr const char* op = "VL::DBAdapter::MainDBAdapter::selectFiltered";
    if (listUUID.empty()) {
        return DBAdapterImpl::DBAdapter::selectFiltered<T>(userUUID);
    }
    return selectRows<T>(op, listFilterSql<T>().c_str(), [&](sqlite3_stmt* stmt) {
        // SQLite numbers parameters from 1, in the order of the question marks. A failed first
        // bind skips the second and returns its own code.
        int rc = bindFilter(stmt, 1, userUUID);
        return rc == SQLITE_OK ? bindFilter(stmt, 2, listUUID) : rc;
    });
}

}  // namespace VL::DBAdapter
