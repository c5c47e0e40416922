#pragma once
// One context per user SID the service has heard of: from the Settings rows at start, the
// logon notifications, the process lists (running processes) and the evaluation (tokens).
// Contexts are created on first mention and live as long as the manager, so a context
// pointer stays valid. Every operation with an empty SID does nothing (or gives null / -1);
// every other operation runs under the manager's lock. A lock failure throws std::system_error.
#include "Keelhold/UserContextManager/UserContext.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VL::UserContextManager {

class UserContextManager {
public:
    UserContextManager() = default;
    UserContextManager(const UserContextManager&) = delete;
    UserContextManager& operator=(const UserContextManager&) = delete;

    void addUser(const std::wstring& sid);
    void logOn(const std::wstring& sid);
    void logOff(const std::wstring& sid);
    // Last change := time; first seen := time while it is below 1; the token replaces the old.
    void updateUserToken(const std::wstring& sid, std::int64_t time, std::shared_ptr<VL::Platform::Token> token);
    // Null for an unknown or empty SID.
    UserContext* getUserContext(const std::wstring& sid);
    // All contexts in SID order.
    std::vector<UserContext*> getAllUserContexts();
    void setLockdownState(const std::wstring& sid, const LockdownState& state, std::int64_t lastLogonTime);
    // The committed-policy count before adding 1; -1 for an empty SID.
    std::int64_t incrementPolicyUpdates(const std::wstring& sid);
    // The running-process flag of the user; with an empty SID that of every known user.
    void setUserActive(const std::wstring& sid, bool running);

private:
    // The SID's context, created when missing; with the lock held.
    UserContext& contextOf(const std::wstring& sid);

    std::mutex _lock;
    std::map<std::wstring, UserContext> _contexts;
};

}  // namespace VL::UserContextManager
