#pragma once
// The single write of a store: opened on construction, finished (rolled back unless
// committed, checkpointed, slot released) on destruction, on every path. Carries a reader of
// the committed state as it was when the write began and a reader of the write's own changes.
#include <memory>
#include <stdexcept>

#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::Store {

template <class Adapter>
class StoreWriter {
public:
    using Store = StoreImpl::StoreImplementation<Adapter>;

    // On the default store of the adapter type.
    StoreWriter() : StoreWriter(Store::defaultStore()) {}
    explicit StoreWriter(Store& store) : _write(store), _committed(store, false), _uncommitted(store, true) {}
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    Store& store() const { return _write.store(); }
    const StoreReader<Adapter>& committedReader() const { return _committed; }
    const StoreReader<Adapter>& uncommittedReader() const { return _uncommitted; }

    bool commit() { return store().commit(); }
    template <class T>
    typename VL::DBAdapter::DBAdapterImpl::KeyOf<T>::type addOrUpdateEntity(std::unique_ptr<T>& entity)
    {
        return store().addOrUpdateEntity(entity);
    }
    template <class T>
    int deleteFiltered(const typename VL::DBAdapter::DBAdapterImpl::FilterOf<T>::type& filter)
    {
        return store().template deleteFiltered<T>(filter);
    }
    template <class T>
    int deleteAll()
    {
        return store().template deleteAll<T>();
    }
    bool newEvent(VL::DBAdapter::Entities::EventsEntity& event) { return store().newEvent(event); }
    int deleteOlder(const std::wstring& userUUID, std::int64_t eventID) { return store().deleteOlder(userUUID, eventID); }
    int lockForReport(const std::wstring& userUUID, std::int64_t eventID)
    {
        return store().lockForReport(userUUID, eventID);
    }
    int removeReported(const std::wstring& userUUID, std::int64_t eventID, std::int32_t reportedCount,
                       std::int64_t reportedLastEvent)
    {
        return store().removeReported(userUUID, eventID, reportedCount, reportedLastEvent);
    }
    int removeLockedRows(const std::wstring& userUUID, std::int64_t firstEventID, std::int64_t lastEventID)
    {
        return store().removeLockedRows(userUUID, firstEventID, lastEventID);
    }
    bool startOptimizationForModification() { return store().startOptimizationForModification(); }
    bool finishOptimizationForModification() { return store().finishOptimizationForModification(); }
    bool dropRuleIndexForModification() { return store().dropRuleIndexForModification(); }
    bool createRuleIndexAfterModification() { return store().createRuleIndexAfterModification(); }

    // Main store: the user's CertificateLists, HashLists, PathLists and PolicyRules rows; the
    // Lists and Settings rows stay. False when a deletion failed.
    bool deletePolicyOfUser(const VL::DBAdapter::Entities::SettingsEntity& user)
    {
        using namespace VL::DBAdapter::Entities;
        return deleteFiltered<CertificateListsEntity>(user.UserUUID) >= 0 &&
               deleteFiltered<HashListsEntity>(user.SettingsID) >= 0 &&
               deleteFiltered<PathListsEntity>(user.UserUUID) >= 0 &&
               deleteFiltered<PolicyRulesEntity>(user.UserUUID) >= 0;
    }

    // One step of the write whose rows are all kept or all dropped: release() keeps them, going
    // out of scope without it drops them (the rest of the write is untouched).
    class Savepoint {
    public:
        explicit Savepoint(StoreWriter& writer) : _store(writer.store()), _open(_store.beginSavepoint()) {}
        // A savepoint still open when the write was committed went into the commit with it.
        ~Savepoint()
        {
            if (_open && _store.isInWritingState()) {
                _store.rollbackToSavepoint();
            }
        }
        Savepoint(const Savepoint&) = delete;
        Savepoint& operator=(const Savepoint&) = delete;
        bool isOpen() const { return _open; }
        bool release()
        {
            if (!_open) {
                return false;
            }
            _open = false;
            return _store.releaseSavepoint();
        }

    private:
        Store& _store;
        bool _open;
    };

    // A larger page cache of the writer connection for a bulk step of the write, given back
    // when the object goes: the step's pages stay in memory until the commit instead of being
    // written out and read back. Build it after the writer, so it goes first.
    class PageCache {
    public:
        PageCache(StoreWriter& writer, std::int64_t kib) : _store(writer.store())
        {
            _restore = _store.writerCacheSetting(_previous) && _store.setWriterCacheSetting(-kib);
        }
        ~PageCache()
        {
            if (_restore) _store.setWriterCacheSetting(_previous);
        }
        PageCache(const PageCache&) = delete;
        PageCache& operator=(const PageCache&) = delete;

    private:
        Store& _store;
        std::int64_t _previous = 0;
        bool _restore = false;
    };

    // The library's secure deletion off for a step of the write: the pages its deletions free
    // are left as they are (enciphered) for later rows to reuse, instead of being zeroed and
    // written (enciphered) once more by the commit, one write per freed page. For rows whose
    // content has been handed on; the connection's setting comes back when the object goes.
    // Build it after the writer, so it goes first.
    class SecureDeleteOff {
    public:
        explicit SecureDeleteOff(StoreWriter& writer) : _store(writer.store())
        {
            _restore = _store.writerSecureDelete(_previous) && _previous && _store.setWriterSecureDelete(false);
        }
        ~SecureDeleteOff()
        {
            if (_restore) _store.setWriterSecureDelete(true);
        }
        SecureDeleteOff(const SecureDeleteOff&) = delete;
        SecureDeleteOff& operator=(const SecureDeleteOff&) = delete;

    private:
        Store& _store;
        bool _previous = false;
        bool _restore = false;
    };

private:
    // Opens the write first and finishes it last, so the slot is released also when building
    // a reader throws.
    class Write {
    public:
        explicit Write(Store& store) : _store(store)
        {
            if (!_store.startWriting()) {
                if (_store.state() == 0) {
                    throw std::runtime_error("The Store was terminated while this thread waited to write to it!");
                }
                throw std::runtime_error("A thread can use only a single Store for writing at a time!");
            }
        }
        ~Write() { _store.finishWriting(); }
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;
        Store& store() const { return _store; }

    private:
        Store& _store;
    };

    Write _write;
    StoreReader<Adapter> _committed;
    StoreReader<Adapter> _uncommitted;
};

using MainStoreWriter = StoreWriter<VL::DBAdapter::MainDBAdapter>;
using MonitorStoreWriter = StoreWriter<VL::DBAdapter::MonitorDBAdapter>;
using ScanStoreWriter = StoreWriter<VL::DBAdapter::ScanDBAdapter>;

}  // namespace VL::Store
