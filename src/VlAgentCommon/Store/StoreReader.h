#pragma once
// A reader pins one version of a store for as long as it lives: every select sees the same
// committed state, the last commit before the reader was built. Built as a local object of one
// thread. The uncommitted form (used by the writer) reads the open write through the writer
// connection and holds no version.
#include <memory>
#include <string>
#include <vector>

#include "VlAgentCommon/DBAdapter/InventoryCursor.h"
#include "VlAgentCommon/DBAdapter/MainDBAdapter.h"
#include "VlAgentCommon/DBAdapter/MonitorDBAdapter.h"
#include "VlAgentCommon/DBAdapter/ScanDBAdapter.h"
#include "VlAgentCommon/Store/inline/StoreImplementation.h"

namespace VL::Store {

template <class Adapter>
class StoreReader {
public:
    using Store = StoreImpl::StoreImplementation<Adapter>;

    // On the default store of the adapter type (throws std::runtime_error when none is set).
    StoreReader() : StoreReader(Store::defaultStore(), false) {}
    StoreReader(Store& store, bool uncommitted) : _store(&store), _version(store.startReading(uncommitted)) {}
    ~StoreReader()
    {
        if (_version > 0) {
            _store->releaseVersion(_version);
        }
    }
    StoreReader(const StoreReader&) = delete;
    StoreReader& operator=(const StoreReader&) = delete;

    std::int32_t version() const { return _version; }
    Store& store() const { return *_store; }
    // With a positive version, names the committed state this reader sees (see identity()).
    std::uint64_t storeIdentity() const { return _store->identity(); }
    // The latest version up to this reader's whose commit changed one of `tables` (a mask of
    // StoreTables.h); 0 for the uncommitted view. Rows of those tables read through a reader
    // with the same store identity and the same number are the rows this reader sees.
    std::uint32_t lastChangeOf(std::uint32_t tables) const { return _store->lastChangeOf(_version, tables); }

    // --- every store ---
    template <class T>
    std::vector<std::shared_ptr<T>> select() const
    {
        return adapter()->template select<T>();
    }
    template <class T>
    std::shared_ptr<T> selectEntity(const typename VL::DBAdapter::DBAdapterImpl::KeyOf<T>::type& key) const
    {
        return adapter()->template selectEntity<T>(key);
    }
    // As select, but tells an empty table (OK) from a failed read.
    template <class T>
    VL::Enums::DBCode lookupAll(std::vector<std::shared_ptr<T>>& rows) const
    {
        return adapter()->template lookupAll<T>(rows);
    }
    template <class T>
    std::vector<std::shared_ptr<T>> selectFiltered(const std::wstring& userUUID) const
    {
        return adapter()->template selectFiltered<T>(userUUID);
    }
    template <class T>
    std::vector<std::shared_ptr<T>> selectByHash(const std::wstring& hash) const
    {
        return adapter()->template selectByHash<T>(hash);
    }
    template <class T>
    int countAll() const
    {
        return adapter()->template countAll<T>();
    }

    // --- main store ---
    std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity> selectHashListsEntryIfExists(const std::wstring& hash,
                                                                                           std::int64_t settingsID) const
    {
        return adapter()->selectHashListsEntryIfExists(settingsID, hash);
    }
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>> selectHashListsEntries(
        const std::wstring& hash, std::int64_t settingsID) const
    {
        return adapter()->selectHashListsEntries(settingsID, hash);
    }
    VL::Enums::DBCode lookupHashListsEntriesOfEveryUser(
        const std::wstring& hash, std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& rows) const
    {
        return adapter()->lookupHashListsEntriesOfEveryUser(hash, rows);
    }
    std::shared_ptr<VL::DBAdapter::Entities::SettingsEntity> selectSettingsEntityByUUIDOrSID(
        const std::wstring& uuidOrSid) const
    {
        return adapter()->selectSettingsEntityByUUIDOrSID(uuidOrSid);
    }
    std::int64_t selectPolicyRulesEntryIfExists(const std::wstring& policyRuleUUID) const
    {
        return adapter()->selectPolicyRulesEntryIfExists(policyRuleUUID);
    }
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>> selectFilteredPathLists(
        const std::wstring& userUUID, const std::wstring& listUUID) const
    {
        return adapter()->template selectFiltered<VL::DBAdapter::Entities::PathListsEntity>(userUUID, listUUID);
    }
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>> selectFilteredCertificateLists(
        const std::wstring& userUUID, const std::wstring& listUUID) const
    {
        return adapter()->template selectFiltered<VL::DBAdapter::Entities::CertificateListsEntity>(userUUID, listUUID);
    }

    // --- scan store ---
    // Every Inventory row joined with the other scan tables in one pass over each; the reader
    // must outlive the cursor.
    std::unique_ptr<VL::DBAdapter::InventoryCursor> inventoryCursor(
        std::size_t lookahead = VL::DBAdapter::InventoryCursor::DefaultLookahead) const
    {
        return std::make_unique<VL::DBAdapter::InventoryCursor>(*adapter(), lookahead);
    }

    // --- monitor store ---
    // The hashes of every TrustedHashes row, as digests; false when they could not be read.
    bool readTrustedHashes(VL::DBAdapter::HashDigestSet& hashes) const { return adapter()->readTrustedHashes(hashes); }
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::EventsEntity>> selectOlder(const std::wstring& userUUID,
                                                                                    std::int64_t time) const
    {
        return adapter()->selectOlder(userUUID, time);
    }

private:
    Adapter* adapter() const { return _store->getDBAdapterWithAssert(_version); }

    Store* _store;
    std::int32_t _version;
};

using MainStoreReader = StoreReader<VL::DBAdapter::MainDBAdapter>;
using ScanStoreReader = StoreReader<VL::DBAdapter::ScanDBAdapter>;
using MonitorStoreReader = StoreReader<VL::DBAdapter::MonitorDBAdapter>;

}  // namespace VL::Store
