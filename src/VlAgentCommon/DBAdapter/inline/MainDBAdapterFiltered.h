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
    std::vector<std::shared_ptr<T>> rows;
    DBAdapterImpl::Statement stmt;
    int rc = stmt.prepare(_db, listFilterSql<T>());
    if (rc == SQLITE_OK) {
        rc = bindFilter(stmt.get(), 1, userUUID);
    }
    if (rc == SQLITE_OK) {
        rc = bindFilter(stmt.get(), 2, listUUID);
    }
    if (rc != SQLITE_OK) {
        reportFailure(op, VL::typeName<T>(), rc, false);
        return {};
    }
    for (;;) {
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) {
            return rows;
        }
        if (rc != SQLITE_ROW) {
            break;
        }
        try {
            rows.push_back(DBAdapterImpl::DBEntity<T>::read(stmt.get()));
        } catch (const std::exception& e) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL, L"Exception on reading a '%S' from the DB: %S.",
                   VL::typeName<T>(), e.what());
            break;
        }
    }
    reportFailure(op, VL::typeName<T>(), rc, false);
    return {};
}

}  // namespace VL::DBAdapter
