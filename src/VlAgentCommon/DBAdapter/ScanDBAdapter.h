#pragma once
// The scan database "Siftwell.db": the last inventory scan. Signature chains are stored one row
// per certificate and grouped into SignaturesEntity records here; every other entity goes
// through the generic operations.
#include <type_traits>

#include "VlAgentCommon/DBAdapter/DBAdapter.h"
#include "VlAgentCommon/DBAdapter/inline/Fatal.h"

namespace VL::DBAdapter {

using VL::Enums::DBCode;

class ScanDBAdapter : public DBAdapterImpl::DBAdapter {
public:
    using DBAdapterImpl::DBAdapter::DBAdapter;

    DBCode createTables();

    // Appends one record per chain from a bound statement over Signatures rows in
    // (HashChainID, SignatureID) order.
    DBCode readSignatureEntities(std::vector<std::shared_ptr<Entities::SignaturesEntity>>& out, sqlite3_stmt* stmt);
    // The chains of one hash as selectByHash gives them, telling a failure (reported) from none.
    DBCode readChainsOf(const std::wstring& hash, std::vector<std::shared_ptr<Entities::SignaturesEntity>>& chains);

    template <class T>
    std::vector<std::shared_ptr<T>> selectByHash(const std::wstring& hash)
    {
        if constexpr (std::is_same_v<T, Entities::SignaturesEntity>) {
            return selectSignaturesByHash(hash);
        } else {
            return DBAdapter::selectByHash<T>(hash);
        }
    }

    template <class T>
    DBCode lookupEntity(const typename DBAdapterImpl::KeyOf<T>::type& key, std::shared_ptr<T>& out)
    {
        if constexpr (std::is_same_v<T, Entities::SignaturesEntity>) {
            return lookupChain(key, out);
        } else if constexpr (std::is_same_v<T, Entities::LocationsEntity>) {
            VL_FATAL_UNLESS(key == 0, "Selecting a single location is forbidden.");
            out.reset();
            return DBCode::OK;
        } else {
            return DBAdapter::lookupEntity<T>(key, out);
        }
    }

    template <class T>
    std::shared_ptr<T> selectEntity(const typename DBAdapterImpl::KeyOf<T>::type& key)
    {
        std::shared_ptr<T> out;
        lookupEntity<T>(key, out);
        return out;
    }

    template <class T>
    typename DBAdapterImpl::KeyOf<T>::type insertEntity(T& entity)
    {
        if constexpr (std::is_same_v<T, Entities::SignaturesEntity>) {
            return insertChain(entity);
        } else {
            return DBAdapter::insertEntity<T>(entity);
        }
    }

    template <class T>
    DBCode updateEntity(const T& entity)
    {
        if constexpr (std::is_same_v<T, Entities::SignaturesEntity>) {
            VL_FATAL("Updating signatures is forbidden. Delete and insert!");
        } else if constexpr (std::is_same_v<T, Entities::LocationsEntity>) {
            VL_FATAL("Updating locations is forbidden. Delete and insert!");
        } else {
            return DBAdapter::updateEntity<T>(entity);
        }
    }

    template <class T>
    int countAll()
    {
        if constexpr (std::is_same_v<T, Entities::SignaturesEntity>) {
            return countChains();
        } else {
            return DBAdapter::countAll<T>();
        }
    }

    template <class T>
    int deleteAll()
    {
        if constexpr (std::is_same_v<T, Entities::SignaturesEntity>) {
            return deleteAllChains();
        } else {
            return DBAdapter::deleteAll<T>();
        }
    }

private:
    // Prepares and binds `sql` and groups its rows into chains; failures reported.
    template <class Binder>
    DBCode selectChains(const char* operation, const std::string& sql, Binder&& bind,
                        std::vector<std::shared_ptr<Entities::SignaturesEntity>>& chains);
    std::vector<std::shared_ptr<Entities::SignaturesEntity>> selectSignaturesByHash(const std::wstring& hash);
    DBCode lookupChain(std::int64_t signatureID, std::shared_ptr<Entities::SignaturesEntity>& out);
    std::int64_t insertChain(Entities::SignaturesEntity& entity);
    int countChains();
    int deleteAllChains();
};

}  // namespace VL::DBAdapter

VL_DECLARE_TYPE_NAME(VL::DBAdapter::ScanDBAdapter, "class VL::DBAdapter::ScanDBAdapter")
