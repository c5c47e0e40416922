#pragma once
// The two-key list selects of MainDBAdapter.
#include "VlAgentCommon/DBAdapter/MainDBAdapter.h"

namespace VL::DBAdapter {

template <>
inline const char* MainDBAdapter::listFilterSql<Entities::PathListsEntity>()
{
    return "SELECT PathListID, UserUUID, Path, ListUUID FROM PathLists WHERE UserUUID=? AND ListUUID=? "
           "ORDER BY PathListID ASC;";
}

template <>
inline const char* MainDBAdapter::listFilterSql<Entities::CertificateListsEntity>()
{
    return "SELECT CertificateListID, UserUUID, Certificate, ListUUID FROM CertificateLists WHERE UserUUID=? AND "
           "ListUUID=? ORDER BY CertificateListID ASC;";
}

template <class T>
std::vector<std::shared_ptr<T>> MainDBAdapter::selectFiltered(const std::wstring& userUUID,
                                                              const std::wstring& listUUID)
{
    static constexpr const char* op = "VL::DBAdapter::MainDBAdapter::selectFiltered";
    if (listUUID.empty()) {
        return DBAdapterImpl::DBAdapter::selectFiltered<T>(userUUID);
    }
    return selectRows<T>(op, listFilterSql<T>(), [&](sqlite3_stmt* stmt) {
        int rc = bindFilter(stmt, 1, userUUID);
        return rc == SQLITE_OK ? bindFilter(stmt, 2, listUUID) : rc;
    });
}

}  // namespace VL::DBAdapter
