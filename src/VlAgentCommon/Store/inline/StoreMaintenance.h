/*
 * Works on the database under the store's write slot and makes changes visible to readers by
 * publishing a new version. maintainDB, rebuildDB and advanceVersion take the slot through
 * acquireSlotForMaintenance and hand it to a SlotGuard, while the index methods each pass one SQL
 * statement to executeTimedInWrite. In maintainDB the order matters: a pending version is
 * published and the WAL moved before the reopen decision, and connections are closed before initDB
 * runs. Refusals before the closing return false; a failure after it zeroes the state and throws.
 */
#pragma once
// The maintenance operations of StoreImplementation: checkpoint and reopening, VACUUM, taking up
// another process's commits, and the HashLists index around bulk list writes.
#include "VlAgentCommon/Store/inline/StoreImplementation.h"

namespace VL::Store::StoreImpl {

// On true the caller holds the slot and must put it in a SlotGuard at once; on false callers
// return without releasing anything. The state is tested again after the lock, because the Store
// may have been terminated while this thread waited.
template <class A>
bool StoreImplementation<A>::acquireSlotForMaintenance(const char* method)
{
    if (!_storeLock->acquireLock(typeid(A))) {
        logNoWriteLock(LogLevel::WARN, method);
        return false;
    }
    return stillInitializedWithSlot(method);
}

// Returns true only after a complete reopen. False with both flags clear means the slot was not
// obtained; otherwise the one flag that is set tells why the reopen was refused, though the WAL
// move has been run by then.
template <class A>
bool StoreImplementation<A>::maintainDB(unsigned long long sizeLimit, bool rebuiltBefore, bool& otherReaders,
                                        bool& unmetCondition)
{
    otherReaders = false;
    unmetCondition = false;
    VL_STORE_FATAL_UNLESS(initializedAndNotTerminating(), "The Store is not initialized");
    if (!acquireSlotForMaintenance("maintainDB")) {
        return false;
    }
    SlotGuard slot(*_storeLock);
    // Both sizes are read before the WAL is moved, so decideReopen judges the WAL as it was found.
    const unsigned long long walSize = fileSizeOrZero(_dbFilePath + L"-wal");
    const unsigned long long dbSize = fileSizeOrZero(_dbFilePath);
    VL_STORE_LOG(LogLevel::INFO, L"DB file size = %lld. WAL file size = %lld. Requested size limit = %lld.",
           static_cast<long long>(dbSize), static_cast<long long>(walSize), static_cast<long long>(sizeLimit));
    if (_publicationPending) {
        publishNextVersion();
    }
    moveDataFromWalToDbWithoutLock();

    // Held until the method returns, so the decision, the closing of connections and
    // setVersionWithoutLock all run under one lock.
    std::lock_guard<std::mutex> lock(_mutex);
    switch (decideReopen(_totalReaders.load(), sizeLimit, rebuiltBefore, walSize, dbSize)) {
    case ReopenDecision::OtherReaders:
        otherReaders = true;
        return false;
    case ReopenDecision::UnmetCondition:
        unmetCondition = true;
        return false;
    case ReopenDecision::Reopen:
        break;
    }

    VL_STORE_LOG(LogLevel::DEBUG, L"No other users of the Store: We will reopen all DB connections with the idea that a possibly huge WAL file "
           L"will be deleted if no other process is using the same DB.");
    const std::uint32_t current = static_cast<std::uint32_t>(_currentVersion.load());
    // The current version's connection object is moved out before its map entry is erased, which
    // would destroy it. It is closed here and initialized again once initDB has succeeded.
    std::unique_ptr<A> kept;
    if (auto it = _readerConnections.find(current); it != _readerConnections.end()) {
        kept = std::move(it->second);
        _readerConnections.erase(it);
        closeConnection(*kept);
    }
    _readerCounts.erase(current);
    _writer.terminate();
    _tableChanges.forget(current);
    _tableChanges.touchEverything();

    // Never returns, so the code after each call may rely on the step before it having succeeded.
    auto giveUp = [this]() {
        VL_STORE_LOG_AS("maintainDB", LogLevel::ERROR, L"The Store couldn't initialize the DB after all connections were closed. Terminating the Store; the next "
               L"user of it will fail!");
        _currentVersion = 0;
        _state = 0;
        throw std::runtime_error("The Store must be reinitialized!");
    };
    if (!initDB()) {
        giveUp();
    }
    if (kept == nullptr) {
        kept = std::make_unique<A>(_logger);
    }
    // Without a connection for the current version no reader could be served.
    if (kept->initialize(_dbFilePath) != DBCode::OK) {
        closeConnection(*kept);
        _writer.terminate();
        giveUp();
    }
    // The connection has been moved into the call, so only the writer is left to terminate here;
    // zero signals failure.
    if (setVersionWithoutLock(std::move(kept)) == 0) {
        _writer.terminate();
        giveUp();
    }
    return true;
}

template <class A>
bool StoreImplementation<A>::rebuildDB()
{
    VL_STORE_FATAL_UNLESS(initializedAndNotTerminating(), "The Store is not initialized");
    if (!acquireSlotForMaintenance("rebuildDB")) {
        return false;
    }
    SlotGuard slot(*_storeLock);
    _state |= Writing;
    const std::int64_t start = VL::Platform::Clock::current().nowSeconds();
    const DBCode code = _writer.rebuild();
    const std::int64_t seconds = VL::Platform::Clock::current().nowSeconds() - start;
    VL_STORE_LOG(LogLevel::INFO, L"Rebuilding DB. Result = %s. Duration = %lld s.", VL::Enums::toWString(code),
           static_cast<long long>(seconds));
    bool result = false;
    // A rebuilt file counts as changed everywhere, whatever the rebuild kept.
    _tableChanges.touchEverything();
    if (code == DBCode::OK) {
        // The result reports the publication alone, not the WAL move. VACUUM in WAL mode writes
        // the rebuilt database through the WAL, which is why the move follows.
        result = publishNextVersion();
        moveDataFromWalToDbWithoutLock();
    }
    _state &= ~static_cast<std::uint32_t>(Writing);
    return result;
}

template <class A>
void StoreImplementation<A>::advanceVersion()
{
    VL_STORE_FATAL_UNLESS(initializedAndNotTerminating(), "The Store is not initialized");
    if (!acquireSlotForMaintenance("advanceVersion")) {
        return;
    }
    SlotGuard slot(*_storeLock);
    publishNextVersion();
}

template <class A>
bool StoreImplementation<A>::startOptimizationForModification()
{
    // Marks HashLists as changed before the bulk write; the other index methods mark nothing.
    _tableChanges.touch(TableOf<VL::DBAdapter::Entities::HashListsEntity>::bit);
    return executeTimedInWrite("startOptimizationForModification", "DROP INDEX IF EXISTS HashLists_SettingsID_Hash_idx",
                               L"Deleting index. Duration=%lld.");
}

// Builds the index once over the finished rows instead of updating it per row. The name must match
// the one dropped in startOptimizationForModification, and an index that already exists is left as
// it is.
template <class A>
bool StoreImplementation<A>::finishOptimizationForModification()
{
    return executeTimedInWrite("finishOptimizationForModification",
                               "CREATE INDEX IF NOT EXISTS HashLists_SettingsID_Hash_idx ON HashLists(SettingsID, Hash1_4)",
                               L"Creating index. Duration=%lld.");
}

template <class A>
bool StoreImplementation<A>::dropRuleIndexForModification()
{
    return executeTimedInWrite("dropRuleIndexForModification", "DROP INDEX IF EXISTS PolicyRules_PolicyRuleUUID_idx",
                               L"Deleting index. Duration=%lld.");
}

template <class A>
bool StoreImplementation<A>::createRuleIndexAfterModification()
{
    using Rules = VL::DBAdapter::DBAdapterImpl::DBEntity<VL::DBAdapter::Entities::PolicyRulesEntity>;
    // Takes the first index statement of the table definition, so the PolicyRuleUUID index must
    // stay first there; otherwise the index dropped by dropRuleIndexForModification would not come
    // back.
    return executeTimedInWrite("createRuleIndexAfterModification", Rules::table().indexes.front().c_str(),
                               L"Creating index. Duration=%lld.");
}

}  // namespace VL::Store::StoreImpl
