#pragma once
// The one process-wide object that decides which thread may change which database. Each of
// the three databases (main, scan, monitor) has one write slot; a thread holds at most one slot
// at a time, so stores never wait on each other in a cycle. A thread that already holds a slot
// is refused at once, whichever slot it asks for.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace VL::Store {

class StoreLock {
public:
    StoreLock() = default;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // True when the calling thread now holds the slot of the adapter type; false when it holds
    // a slot already or the type is none of the three. Waits while another thread holds it.
    bool acquireLock(const std::type_info& adapterType);
    // Frees the calling thread's slot; fatal when it holds none.
    void releaseLock();
    bool holdsLock(const std::type_info& adapterType);

private:
    std::thread::id* slotFor(const std::type_info& adapterType);
    // The slot the thread holds, null when none.
    std::thread::id* slotHeldBy(std::thread::id id);

    std::mutex _mutex;
    std::condition_variable _released;
    std::thread::id _threadIDMain;
    std::thread::id _threadIDScan;
    std::thread::id _threadIDMonitor;
};

}  // namespace VL::Store
