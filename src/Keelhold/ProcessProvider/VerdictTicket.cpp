/*
 * Wraps a request's reply callback so that it claims the ticket, drops the watch and then calls
 * the original.
 */
#include "Keelhold/ProcessProvider/VerdictTicket.h"

#include "Keelhold/ProcessProvider/VerdictWatchdog.h"

namespace VL::ProcessProvider {

ProcessEvent VerdictTicket::guard(const ProcessEvent& event, std::shared_ptr<VerdictTicket> ticket)
{
    ProcessEvent guarded = event;
    guarded.ticket = ticket;
    guarded.reply = [original = event.reply, ticket](const PROCESS_IDENTIFIER& id, bool block,
                                                     const ReplyEvent& details) {
        // A thread that claimed earlier fails claim() but passes claimedHere(), so it can still
        // answer; another thread gets the exception.
        if (!ticket->claim() && !ticket->claimedHere()) throw VerdictTaken();
        // Answered: the watch and the copy of the request it holds go now.
        if (const auto watch = ticket->watch.exchange(0)) VerdictWatchdog::instance().forget(watch);
        return original ? original(id, block, details) : false;
    };
    return guarded;
}

}  // namespace VL::ProcessProvider
