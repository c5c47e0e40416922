#pragma once
// What the service knows of one user SID: logon state, running processes, first and last
// sighting, the user's token and the values last reported to the server. The manager creates
// contexts and changes them under its lock; the counters and flags are atomic, so a caller
// holding a context pointer reads them without the lock. Times are seconds since 1970.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace VL::Platform {
class Token;
}

namespace VL::UserContextManager {

// The values last reported to the server, kept to notice a change.
struct LockdownState {
    std::uint8_t driverEnabled = 0;
    std::int32_t appliedLockdownMode = -1;
    std::int64_t committedPolicies = -1;   // the committed-policy count given with the report
};

class UserContext {
public:
    // `managerLock` guards the token; it is the lock of the manager that owns the context.
    UserContext(std::wstring sid, std::mutex& managerLock);
    UserContext(const UserContext&) = delete;
    UserContext& operator=(const UserContext&) = delete;

    std::wstring getSid() const { return _sid; }
    // A shared copy of the user's token (empty when none), taken under the manager's lock.
    std::shared_ptr<VL::Platform::Token> getToken() const;

    bool isActive() const { return _active.load(); }
    bool isLoggedOn() const { return _loggedOn.load(); }
    std::int64_t firstSeen() const { return _firstSeen.load(); }
    std::int64_t lastChange() const { return _lastChange.load(); }
    std::int64_t logonTime() const { return _logonTime.load(); }
    std::int64_t logoffTime() const { return _logoffTime.load(); }
    std::int64_t committedPolicyCount() const { return _committedPolicyCount.load(); }
    std::int64_t lastLogonTimeSent() const { return _lastLogonTimeSent.load(); }
    LockdownState lockdownState() const;

private:
    friend class UserContextManager;

    // With the manager's lock held.
    void logOn(std::int64_t now);
    void logOff(std::int64_t now);
    void updateToken(std::int64_t time, std::shared_ptr<VL::Platform::Token> token);
    void setLockdownState(const LockdownState& state, std::int64_t lastLogonTime);
    void setActive(bool running) { _active.store(running); }
    std::int64_t incrementPolicyUpdates() { return _committedPolicyCount.fetch_add(1); }
    void markSeen(std::int64_t time);

    std::atomic<std::int64_t> _committedPolicyCount{0};
    std::atomic<std::int64_t> _lastLogonTimeSent{-1};
    const std::wstring _sid;
    std::atomic<bool> _active{false};
    std::atomic<bool> _loggedOn{false};
    std::atomic<std::int64_t> _firstSeen{0};
    std::atomic<std::int64_t> _lastChange{0};
    std::atomic<std::int64_t> _logonTime{0};
    std::atomic<std::int64_t> _logoffTime{0};
    std::shared_ptr<VL::Platform::Token> _token;
    std::atomic<std::uint8_t> _lockdownDriver{0};
    std::atomic<std::int32_t> _lockdownMode{-1};
    std::atomic<std::int64_t> _lockdownPolicies{-1};
    std::mutex& _managerLock;
};

}  // namespace VL::UserContextManager
