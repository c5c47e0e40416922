/*
 * Holds the state of one user: atomic fields that are read without a lock, and a token guarded by
 * the owning manager's mutex. The changing methods expect that mutex to be held already and do not
 * take it themselves, while getToken does.
 */
#include "Keelhold/UserContextManager/UserContext.h"

#include "Platform/Token/Token.h"

namespace VL::UserContextManager {

UserContext::UserContext(std::wstring sid, std::mutex& managerLock) : _sid(std::move(sid)), _managerLock(managerLock) {}

std::shared_ptr<VL::Platform::Token> UserContext::getToken() const
{
    // The mutex is not recursive, so a thread that already holds the manager's lock must not call
    // this. The returned shared pointer keeps the token alive even if a logon or logoff drops it
    // here.
    std::lock_guard<std::mutex> lock(_managerLock);
    return _token;
}

// Reads atomics without the manager's lock, so unlike getToken it can also be called while that
// lock is held.
LockdownState UserContext::lockdownState() const
{
    LockdownState state;
    state.driverEnabled = _lockdownDriver.load();
    state.appliedLockdownMode = _lockdownMode.load();
    state.committedPolicies = _lockdownPolicies.load();
    return state;
}

void UserContext::markSeen(std::int64_t time)
{
    _lastChange.store(time);
    // The first sighting is written once: after calls with 1000 and then 1500, first seen is 1000
    // and last change 1500.
    if (_firstSeen.load() <= 0) _firstSeen.store(time);
}

void UserContext::logOn(std::int64_t now)
{
    _logonTime.store(now);
    _loggedOn.store(true);
    markSeen(now);
    // A token from before this logon is dropped; getToken gives null until updateToken supplies a
    // new one.
    _token.reset();
}

void UserContext::logOff(std::int64_t now)
{
    _logoffTime.store(now);
    markSeen(now);
    _token.reset();
    _loggedOn.store(false);
}

void UserContext::updateToken(std::int64_t time, std::shared_ptr<VL::Platform::Token> token)
{
    markSeen(time);
    _token = std::move(token);
}

void UserContext::setLockdownState(const LockdownState& state, std::int64_t lastLogonTime)
{
    _lockdownDriver.store(state.driverEnabled);
    _lockdownMode.store(state.appliedLockdownMode);
    _lockdownPolicies.store(state.committedPolicies);
    // Kept beside the lockdown values but not part of LockdownState; it is read through
    // lastLogonTimeSent.
    _lastLogonTimeSent.store(lastLogonTime);
}

}  // namespace VL::UserContextManager
