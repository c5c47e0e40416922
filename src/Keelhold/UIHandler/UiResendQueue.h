#pragma once
// The users whose configuration must be sent to their tray program again, by UI key
// ("DOMAIN\user"). Server answers that change a user's connection state push the key here
// instead of calling the UI handler: they run while their caller holds the main store's writer
// slot, and a send to a tray program can wait 10-40 s. The UI handler's sender thread drains
// the queue (takeAll) and resends each key's configuration through syncUIEssential, waking on
// waitForKeys or through the wake hook.
//
// Any thread. A key is queued once until it is taken; the order of first pushes is kept.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace VL::UIHandler {

class UiResendQueue {
public:
    // The service's queue.
    static UiResendQueue& instance();

    UiResendQueue() = default;
    UiResendQueue(const UiResendQueue&) = delete;
    UiResendQueue& operator=(const UiResendQueue&) = delete;

    // Queues `key` unless it is already waiting; an empty key is ignored. Wakes waiters and
    // calls the wake hook (after the queue's lock is released).
    void push(const std::wstring& key);
    // Every waiting key in push order, emptying the queue.
    std::vector<std::wstring> takeAll();
    std::size_t size() const;

    // Until a key waits, wakeWaiters is called or `limit` passes; true when a key waits.
    bool waitForKeys(std::chrono::milliseconds limit);
    // Ends every waitForKeys now (for a sender thread that is being stopped).
    void wakeWaiters();

    // Called on the pushing thread after each queued key; it must only signal (the pusher may
    // hold the main store's writer slot). An empty function removes the hook.
    void setWakeHook(std::function<void()> hook);

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::wstring> _keys;
    std::function<void()> _hook;
    std::size_t _wakeups = 0;
};

}  // namespace VL::UIHandler
