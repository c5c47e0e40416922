/*
 * Owns the search thread and the hand-over of its result. requestSearch() wakes run(), which calls
 * checkAllOptions(), and getProxySettings() copies the latest result. _searchMutex guards the
 * request flags, _settingsMutex the result.
 */
#include "Keelhold/Transfer/ProxySelector.h"

namespace VL::Transfer {

ProxySelector::ProxySelector(int checkTimeoutSeconds, int shortCheckTimeoutSeconds)
    : _checkTimeout(checkTimeoutSeconds), _shortCheckTimeout(shortCheckTimeoutSeconds)
{
}

ProxySelector::~ProxySelector() { terminate(); }

void ProxySelector::start()
{
    if (_thread.joinable()) {
        return;
    }
    {
        // Cleared here, not in the thread: a terminate() racing the thread's first steps must
        // not be undone.
        std::lock_guard lock(_searchMutex);
        _stop.store(false);
        _pending.store(false);
        // A request made before start() is dropped here.
        _requested = false;
    }
    _thread = std::thread([this] { run(); });
}

void ProxySelector::terminate()
{
    {
        std::lock_guard lock(_searchMutex);
        _stop.store(true);
        // Lets the wait in run() end, since its predicate looks at _requested and not at _stop.
        _requested = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

bool ProxySelector::requestSearch()
{
    {
        std::lock_guard lock(_searchMutex);
        // True while a search is queued or running, so further requests are turned down.
        if (_pending.load()) {
            return false;
        }
        _pending.store(true);
        _requested = true;
    }
    _wake.notify_one();
    return true;
}

void ProxySelector::getProxySettings(std::string& proxy, std::string& credentials) const
{
    std::lock_guard lock(_settingsMutex);
    proxy = _proxy;
    credentials = _credentials;
}

void ProxySelector::run()
{
    while (!_stop.load()) {
        {
            std::unique_lock lock(_searchMutex);
            // The predicate keeps a request that arrives between the end of a search and this wait
            // from being lost.
            _wake.wait(lock, [this] { return _requested; });
            _requested = false;
        }
        if (_stop.load()) {
            break;
        }
        checkAllOptions();
    }
}

}  // namespace VL::Transfer
