/*
 * Gives each of three adapter types a write slot that holds the id of the owning thread, or the
 * empty id while free. acquireLock refuses a caller that owns a slot, then sleeps until the wanted
 * one is free and stores the caller's id; releaseLock finds the slot by that id and wakes the
 * sleepers. One mutex guards the three slots, so acquire and release must come from the same
 * thread.
 */
#include "VlAgentCommon/Store/StoreLock.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "VlAgentCommon/DBAdapter/MainDBAdapter.h"
#include "VlAgentCommon/DBAdapter/MonitorDBAdapter.h"
#include "VlAgentCommon/DBAdapter/ScanDBAdapter.h"

namespace VL::Store {

namespace {

// A default-constructed id equals that of no running thread, which lets it mark a free slot.
const std::thread::id emptyID{};

// The lock has no logger: the console line, then abort.
[[noreturn]] void lockAssertion(const char* function, int line, const char* text)
{
    std::fprintf(stderr, "ERROR[%s, %s:%i]: %s\n", "src\\StoreLock", function, line, text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

// Compares exact types, so a class derived from an adapter gets null. The caller uses the returned
// slot under _mutex.
std::thread::id* StoreLock::slotFor(const std::type_info& adapterType)
{
    if (adapterType == typeid(VL::DBAdapter::MainDBAdapter)) {
        return &_threadIDMain;
    }
    if (adapterType == typeid(VL::DBAdapter::ScanDBAdapter)) {
        return &_threadIDScan;
    }
    if (adapterType == typeid(VL::DBAdapter::MonitorDBAdapter)) {
        return &_threadIDMonitor;
    }
    return nullptr;
}

// Call with _mutex held. One match is enough, because acquireLock never gives a thread a second
// slot.
std::thread::id* StoreLock::slotHeldBy(std::thread::id id)
{
    for (std::thread::id* slot : {&_threadIDMain, &_threadIDScan, &_threadIDMonitor}) {
        if (*slot == id) {
            return slot;
        }
    }
    return nullptr;
}

bool StoreLock::acquireLock(const std::type_info& adapterType)
{
    std::unique_lock<std::mutex> lock(_mutex);
    const std::thread::id id = std::this_thread::get_id();
    if (id == emptyID) {
        lockAssertion("VL::Store::StoreLock::acquireLock", __LINE__, "id != emptyID");
    }
    // Refused before the type is looked at: a holder never waits, whatever it asks for.
    if (slotHeldBy(id) != nullptr) {
        return false;
    }
    std::thread::id* slot = slotFor(adapterType);
    if (slot == nullptr) {
        return false;
    }
    // The wait gives up _mutex while asleep, so releaseLock can get in. The predicate is tested
    // again after each wake-up, since the release may have been for another slot or a different
    // waiter may have taken this one.
    _released.wait(lock, [slot] { return *slot == emptyID; });
    if (*slot != emptyID) {
        lockAssertion("VL::Store::StoreLock::acquireLock", __LINE__,
                      slot == &_threadIDMain   ? "emptyID == _threadIDMain"
                      : slot == &_threadIDScan ? "emptyID == _threadIDScan"
                                               : "emptyID == _threadIDMonitor");
    }
    *slot = id;
    return true;
}

void StoreLock::releaseLock()
{
    std::unique_lock<std::mutex> lock(_mutex);
    std::thread::id* slot = slotHeldBy(std::this_thread::get_id());
    if (slot == nullptr) {
        lockAssertion("VL::Store::StoreLock::releaseLock", __LINE__, "Tried to release a lock that was not acquired.");
    }
    *slot = emptyID;
    // The three slots share one condition variable: notify_one could wake a thread waiting for a
    // different slot and leave the right one asleep.
    _released.notify_all();
}

bool StoreLock::holdsLock(const std::type_info& adapterType)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const std::thread::id* slot = slotFor(adapterType);
    return slot != nullptr && *slot == std::this_thread::get_id();
}

}  // namespace VL::Store
