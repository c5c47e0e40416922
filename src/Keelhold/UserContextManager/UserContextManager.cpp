/*
 * Keeps one context per SID in a map and runs every change under a single mutex, which each
 * context also borrows to guard its token. Changing operations create a context for an unknown
 * SID, while getUserContext only looks. Callers receive raw pointers and use them after the mutex
 * is released; this works because map nodes do not move and nothing here erases them.
 */
#include "Keelhold/UserContextManager/UserContextManager.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <tuple>

namespace VL::UserContextManager {

using VL::Enums::LogLevel;

// The caller must hold _lock, since this may insert into the map and does not lock by itself.
UserContext& UserContextManager::contextOf(const std::wstring& sid)
{
    auto it = _contexts.find(sid);
    if (it == _contexts.end()) {
        // UserContext can be neither copied nor moved, so it is built in place inside the map node
        // from the SID and a reference to _lock. That reference ties the context to this manager.
        it = _contexts.emplace(std::piecewise_construct, std::forward_as_tuple(sid), std::forward_as_tuple(sid, _lock))
                 .first;
    }
    return it->second;
}

void UserContextManager::addUser(const std::wstring& sid)
{
    if (sid.empty()) return;
    std::lock_guard<std::mutex> lock(_lock);
    // The returned reference is unused: the call is made for its side effect of creating the
    // context, and a known SID is left unchanged.
    contextOf(sid);
}

void UserContextManager::logOn(const std::wstring& sid)
{
    if (sid.empty()) return;
    std::lock_guard<std::mutex> lock(_lock);
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"User with SID \"%s\" just logged on.", sid);
    // Reading the clock with the lock held keeps the order of the recorded times in line with the
    // order in which the changes are applied, as long as the clock does not step back.
    contextOf(sid).logOn(VL::Platform::Clock::current().nowSeconds());
}

void UserContextManager::logOff(const std::wstring& sid)
{
    if (sid.empty()) return;
    std::lock_guard<std::mutex> lock(_lock);
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"User with SID \"%s\" just logged off.", sid);
    contextOf(sid).logOff(VL::Platform::Clock::current().nowSeconds());
}

void UserContextManager::updateUserToken(const std::wstring& sid, std::int64_t time,
                                         std::shared_ptr<VL::Platform::Token> token)
{
    if (sid.empty()) return;
    std::lock_guard<std::mutex> lock(_lock);
    contextOf(sid).updateToken(time, std::move(token));
}

UserContext* UserContextManager::getUserContext(const std::wstring& sid)
{
    if (sid.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(_lock);
    const auto it = _contexts.find(sid);
    // The address stays valid after the lock is released, for as long as the manager lives.
    return it == _contexts.end() ? nullptr : &it->second;
}

std::vector<UserContext*> UserContextManager::getAllUserContexts()
{
    std::lock_guard<std::mutex> lock(_lock);
    // The list is a snapshot: a user added after the lock is released is missing from it, but the
    // pointers in it remain usable.
    std::vector<UserContext*> all;
    all.reserve(_contexts.size());
    for (auto& [sid, context] : _contexts) all.push_back(&context);
    return all;
}

void UserContextManager::setLockdownState(const std::wstring& sid, const LockdownState& state,
                                          std::int64_t lastLogonTime)
{
    if (sid.empty()) return;
    std::lock_guard<std::mutex> lock(_lock);
    contextOf(sid).setLockdownState(state, lastLogonTime);
}

std::int64_t UserContextManager::incrementPolicyUpdates(const std::wstring& sid)
{
    if (sid.empty()) return -1;
    std::lock_guard<std::mutex> lock(_lock);
    // Gives the count before the addition: 0 on the first call for a user, 1 on the second. This
    // keeps a real result apart from the -1 for an empty SID.
    return contextOf(sid).incrementPolicyUpdates();
}

void UserContextManager::setUserActive(const std::wstring& sid, bool running)
{
    std::lock_guard<std::mutex> lock(_lock);
    // Here an empty SID means all known users and creates no context, so one call can reset every
    // flag before the running users are set again.
    if (sid.empty()) {
        for (auto& [key, context] : _contexts) context.setActive(running);
        return;
    }
    contextOf(sid).setActive(running);
}

}  // namespace VL::UserContextManager
