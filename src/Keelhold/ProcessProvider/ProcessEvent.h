#pragma once
// One execution request on its way to the evaluation. It carries its own verdict callback,
// so the evaluation answers without knowing which producer made it. Copied by value.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Keelhold/ProcessProvider/ProcessIdentifier.h"
#include "Keelhold/ProcessProvider/ReplyEvent.h"
#include "Keelhold/ProcessProvider/VerdictBudget.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Token/Token.h"

namespace VL::ProcessProvider {

class VerdictTicket;

// (identifier, block, details) -> whether the verdict was delivered.
using ReplyCallback =
    std::function<bool(const PROCESS_IDENTIFIER&, bool block, const ReplyEvent&)>;

struct ProcessEvent : PROCESS_IDENTIFIER {
    std::shared_ptr<VL::Platform::Token> userToken;             // may be empty
    // Whose turn in the work pool and whose read lane: the starting process's real uid as the
    // producer read it (-1 unknown: the token's uid, else a turn of its own).
    uid_t starter = static_cast<uid_t>(-1);
    std::shared_ptr<VL::Platform::ProcessHandle> processHandle; // may be empty
    std::wstring imagePath;                                     // NT form
    ReplyCallback reply;
    bool fromDriver = false;
    std::uint32_t isRemote = 0;
    std::uint16_t deviceNameLength = 0;                         // bytes, 0 when not given
    std::int32_t inheritedTrust = -1;
    std::wstring inheritedRuleUUID;
    bool newProcess = false;
    bool module = false;                                        // a module mapped into the process
    // Since when the start waits: the driver's hold (the adapter's fetch of the entry), or the
    // creation of a monitor request. Its verdict is due VerdictBudget later (verdictDue).
    VerdictClock::time_point heldAt = VerdictClock::now();
    // Who answers: set where the request is watched (VerdictTicket::guard); empty otherwise.
    std::shared_ptr<VerdictTicket> ticket;
    // Hands the rest of the evaluation back to the work pool, in the starter's turn, after a
    // read that left the workers (set by the pool's task; empty on a direct call). False when
    // the pool is gone: the watchdog answers at the budget.
    std::function<bool(std::function<void()>)> resume;

    VerdictClock::time_point verdictDue() const { return heldAt + VerdictBudget; }
    uid_t turnOf() const
    {
        if (starter != static_cast<uid_t>(-1) || !userToken) return starter;
        return userToken->uid();
    }
};

}  // namespace VL::ProcessProvider
