#include "Keelhold/ProcessProvider/ProcessProvider.h"

#include <exception>
#include <memory>
#include <mutex>

#include "Keelhold/ProcessProvider/VerdictTicket.h"
#include "Keelhold/ProcessProvider/VerdictWatchdog.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessProvider {

namespace {

// The worker a request runs on, while it runs there.
struct RunningOn {
    std::mutex mutex;
    std::weak_ptr<ProcessProviderPool::Worker> worker;
    bool active = false;

    void set(bool now)
    {
        std::lock_guard lock(mutex);
        active = now;
        worker = now ? ProcessProviderPool::currentWorker() : std::weak_ptr<ProcessProviderPool::Worker>{};
    }
    std::weak_ptr<ProcessProviderPool::Worker> stuck()
    {
        std::lock_guard lock(mutex);
        return active ? worker : std::weak_ptr<ProcessProviderPool::Worker>{};
    }
};

uid_t uidOf(const ProcessEvent& event) { return event.userToken ? event.userToken->uid() : static_cast<uid_t>(-1); }

// One part of a request's evaluation on a worker: a failure is logged and, unless the request
// was answered, allowed through `fallback` (the request as the part knows it).
void runGuarded(RunningOn& running, const VerdictTicket& ticket, const std::function<void()>& part,
                const ProcessEvent* fallback = nullptr)
{
    running.set(true);
    const auto pid = fallback ? static_cast<std::uint32_t>(fallback->processId) : 0u;
    bool failed = false;
    try {
        part();
    } catch (const VerdictTaken&) {
        // Answered at its budget meanwhile: this late result is dropped.
    } catch (const std::exception& error) {
        failed = true;
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
               L"The evaluation of PID=%d failed: %S. The process is allowed.", pid, error.what());
    } catch (...) {
        failed = true;
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
               L"The evaluation of PID=%d failed with an unknown error. The process is allowed.", pid);
    }
    if (failed && fallback && !ticket.claimed()) {
        try {
            fallback->reply(*fallback, false, ReplyEvent{});
        } catch (const VerdictTaken&) {
        } catch (...) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL, L"The fallback verdict for PID=%d failed.", pid);
        }
    }
    running.set(false);
}

}  // namespace

ProcessProvider::ProcessProvider(Handler handler) : _handler(std::move(handler)) {}

// The workers use _handler: they must be gone before it is.
ProcessProvider::~ProcessProvider() { stop(); }

void ProcessProvider::shutdown() {
    VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::GENERAL, L"ProcessProvider has been shutdown.");
    _active = false;
    _shutdown = true;
}

void ProcessProvider::submitEvent(const ProcessEvent& event) {
    auto ticket = std::make_shared<VerdictTicket>();
    auto running = std::make_shared<RunningOn>();
    const uid_t turn = event.turnOf();
    // The copy keeps the original callback (the watchdog claimed already) and holds the pool's stop.
    auto answerLate = [this, late = _late, event, running, pool = shared(), hold = hold()] {
        if (const auto worker = running->stuck(); !worker.expired())
            ProcessProviderPool::replaceWorker(pool, worker, uidOf(event));
        // The hold keeps the producer: its facts of a request still queued are read here.
        ProcessEvent request = event;
        try {
            if (!request.processHandle) prepare(request);
            late(request);
            return;
        } catch (const std::exception& error) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
                   L"The answer at the budget of PID=%d failed: %S. The process is allowed.",
                   static_cast<int>(static_cast<std::uint32_t>(event.processId)), error.what());
        } catch (...) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
                   L"The answer at the budget of PID=%d failed. The process is allowed.",
                   static_cast<int>(static_cast<std::uint32_t>(event.processId)));
        }
        if (event.reply) event.reply(event, false, ReplyEvent{});
    };
    Task task = [this, guarded = VerdictTicket::guard(event, ticket), running, turn]() {
        // Answered at its budget while it was queued: nothing is left to do.
        if (guarded.ticket->claimed()) return;
        ProcessEvent request = guarded;
        // Taken as the work begins: every copy of the running request, one a slow read keeps
        // included, holds the pool's stop until it is gone.
        request.reply = [inner = guarded.reply, hold = hold()](const PROCESS_IDENTIFIER& id, bool block,
                                                               const ReplyEvent& details) {
            return inner(id, block, details);
        };
        request.resume = [pool = shared(), turn, running, answerable = request](std::function<void()> rest) {
            return ProcessProviderPool::resume(pool, turn, [rest = std::move(rest), running, answerable] {
                if (answerable.ticket->claimed()) return;
                runGuarded(*running, *answerable.ticket, rest, &answerable);
            });
        };
        runGuarded(*running, *request.ticket, [&] {
            prepare(request);
            _handler(request);
        }, &request);
    };
    const bool admitted = enqueue(turn, task);
    // Nobody to answer from what is known: the request waits its turn past the cap.
    if (!admitted && !_late) resume(shared(), turn, std::move(task));
    // Watched from the queue on: a request behind stuck workers is answered too; one past its
    // user's cap is answered at once, from what is known.
    if (_late) {
        const auto due = admitted ? event.verdictDue() : VerdictClock::now();
        ticket->watch = VerdictWatchdog::instance().watch(due, ticket, std::move(answerLate));
    }
}

}  // namespace VL::ProcessProvider
