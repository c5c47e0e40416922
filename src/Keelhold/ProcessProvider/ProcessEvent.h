#pragma once
// One execution request on its way to the evaluation. It carries its own verdict callback,
// so the evaluation answers without knowing which producer made it. Copied by value.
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

    VerdictClock::time_point verdictDue() const { return heldAt + VerdictBudget; }
};

}  // namespace VL::ProcessProvider
