#pragma once
// Finds network settings under which the management server answers and keeps the winning
// proxy string and credentials for every later exchange. Searches run on the selector's own
// thread, one at a time: once when the Scheduler starts it, and whenever an exchange got no
// response at all. The service keeps one instance, registered with setActiveProxySelector.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Keelhold/Transfer/TransferRequest.h"
#include "VlAgentCommon/DBAdapter/Entities/SettingsEntity.h"

namespace VL::Transfer {

struct ProxyCandidate {
    std::wstring host;  // host and port as configured
    std::wstring type;  // a scheme or "socks"; the scheme that worked after a check
    std::wstring user;
    std::wstring password;
    bool useSystemSettings = false;

    bool operator==(const ProxyCandidate&) const = default;
};

// Schemes tried for a candidate type, in order (the type compared lower-cased).
std::vector<std::wstring> proxyTypeToScheme(const ProxyCandidate& candidate);

class ProxySelector {
public:
    // Time-outs of one check: the first scheme of a candidate, and the later ones once a
    // scheme of the same candidate timed out.
    explicit ProxySelector(int checkTimeoutSeconds = 20, int shortCheckTimeoutSeconds = 7);
    ~ProxySelector();  // stops and joins a running thread
    ProxySelector(const ProxySelector&) = delete;
    ProxySelector& operator=(const ProxySelector&) = delete;

    // Clears stop, pending and requested under the search mutex, then starts the thread.
    void start();
    // Sets stop, wakes the thread and joins it. A running check ends within a second.
    void terminate();
    // True when a new search was granted; false while one is pending.
    bool requestSearch();
    void getProxySettings(std::string& proxy, std::string& credentials) const;
    bool searchPending() const { return _pending.load(); }
    // The stop flag, for exchanges that must end when the selector stops.
    const std::atomic<bool>& stopFlag() const { return _stop; }

    // One search (the thread body's work; public for tests).
    void checkAllOptions();
    // True when one scheme of the candidate reached the server; the candidate's type becomes it.
    bool checkOption(const VL::DBAdapter::Entities::SettingsEntity* systemRow, ProxyCandidate& candidate);
    // One HEAD through the request's proxy: true when the server proved its identity.
    bool checkConnectivity(const VL::DBAdapter::Entities::SettingsEntity* systemRow, TransferRequest& request);
    // The proxies of each logged-on or running user with a token (read as that user) in turn;
    // true, with the candidate filled, when one of them passed.
    bool checkUserSettings(const VL::DBAdapter::Entities::SettingsEntity* systemRow, ProxyCandidate& candidate);

private:
    void run();

    std::string _proxy;
    std::string _credentials;
    mutable std::mutex _settingsMutex;
    std::mutex _searchMutex;
    std::atomic<bool> _pending{false};
    std::atomic<bool> _stop{false};
    std::condition_variable _wake;
    bool _requested = false;
    int _checkTimeout;
    int _shortCheckTimeout;
    std::thread _thread;
};

// The service's selector; nullptr while none is registered (exchanges then go direct and no
// search is asked for). The object must outlive every exchange that reads it.
void setActiveProxySelector(ProxySelector* selector);
ProxySelector* activeProxySelector();

}  // namespace VL::Transfer
