#pragma once
// Who answers one execution request: whoever claims its ticket first. The evaluation claims it
// as it answers (guard() wraps the request's verdict callback), or before a long last part (a
// slow read, once read), the watchdog at the request's budget, so a request is answered exactly once however many parts of the service work on it.
// An answer that lost the claim throws VerdictTaken out of the callback: the late evaluation
// ends there, without recording anything (the watchdog's answer was recorded).
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Keelhold/ProcessProvider/ProcessEvent.h"

namespace VL::ProcessProvider {

class VerdictTicket {
public:
    // The first claim wins; the winning thread may then answer through the guarded callback.
    bool claim()
    {
        if (_claimed.exchange(true)) return false;
        _owner.store(std::this_thread::get_id());
        return true;
    }
    bool claimed() const { return _claimed.load(); }
    bool claimedHere() const { return _claimed.load() && _owner.load() == std::this_thread::get_id(); }

    // The watch the watchdog keeps for the request (0 none): forgotten once it is answered.
    std::atomic<std::uint64_t> watch{0};

    // `event` answering only with the claim of `ticket` (the event keeps the ticket).
    static ProcessEvent guard(const ProcessEvent& event, std::shared_ptr<VerdictTicket> ticket);

private:
    std::atomic<bool> _claimed{false};
    std::atomic<std::thread::id> _owner{};
};

struct VerdictTaken : std::runtime_error {
    VerdictTaken() : std::runtime_error("the request was answered already") {}
};

}  // namespace VL::ProcessProvider
