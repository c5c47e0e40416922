/*
 * Collects keys under one mutex and hands them over in one batch, so a producer only appends and
 * signals while the consumer does the slow work. A push wakes waiters through the condition
 * variable and a sender through the hook. Both happen after the mutex is released, so a hook may
 * take its own locks or call back into the queue.
 */
#include "Keelhold/UIHandler/UiResendQueue.h"

#include <algorithm>
#include <utility>

namespace VL::UIHandler {

UiResendQueue& UiResendQueue::instance()
{
    static UiResendQueue queue;
    return queue;
}

void UiResendQueue::push(const std::wstring& key)
{
    if (key.empty()) return;
    std::function<void()> hook;
    {
        std::lock_guard lock(_mutex);
        // A key already waiting returns before any signal; the push that queued it has signalled
        // or is about to.
        if (std::find(_keys.begin(), _keys.end(), key) != _keys.end()) return;
        _keys.push_back(key);
        hook = _hook;
    }
    _changed.notify_all();
    if (hook) hook();
}

std::vector<std::wstring> UiResendQueue::takeAll()
{
    std::lock_guard lock(_mutex);
    return std::exchange(_keys, {});
}

std::size_t UiResendQueue::size() const
{
    std::lock_guard lock(_mutex);
    return _keys.size();
}

bool UiResendQueue::waitForKeys(std::chrono::milliseconds limit)
{
    std::unique_lock lock(_mutex);
    // Comparing with a snapshot lets one wakeWaiters call end every wait in progress without a
    // flag that someone must reset. A call made before this line does not end the wait.
    const std::size_t wakeups = _wakeups;
    _changed.wait_for(lock, limit, [&] { return !_keys.empty() || _wakeups != wakeups; });
    return !_keys.empty();
}

void UiResendQueue::wakeWaiters()
{
    {
        std::lock_guard lock(_mutex);
        ++_wakeups;
    }
    _changed.notify_all();
}

void UiResendQueue::setWakeHook(std::function<void()> hook)
{
    std::lock_guard lock(_mutex);
    _hook = std::move(hook);
}

}  // namespace VL::UIHandler
