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
    if (_late) {
        // Watched from the queue on: a request behind stuck workers is answered too. The copy
        // keeps the original callback (the watchdog claimed already) and holds the pool's stop.
        ticket->watch = VerdictWatchdog::instance().watch(
            event.verdictDue(), ticket,
            [this, late = _late, event, running, pool = shared(), hold = hold()] {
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
            });
    }
    enqueue([this, guarded = VerdictTicket::guard(event, ticket), running]() {
        // Answered at its budget while it was queued: nothing is left to do.
        if (guarded.ticket->claimed()) return;
        running->set(true);
        ProcessEvent request = guarded;
        // Taken as the work begins: every copy of the running request, one a slow read keeps
        // included, holds the pool's stop until it is gone.
        request.reply = [inner = guarded.reply, hold = hold()](const PROCESS_IDENTIFIER& id, bool block,
                                                               const ReplyEvent& details) {
            return inner(id, block, details);
        };
        const auto pid = static_cast<std::uint32_t>(request.processId);
        bool failed = false;
        try {
            prepare(request);
            _handler(request);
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
        if (failed && !request.ticket->claimed()) {
            try {
                request.reply(request, false, ReplyEvent{});
            } catch (const VerdictTaken&) {
            } catch (...) {
                VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
                       L"The fallback verdict for PID=%d failed.", pid);
            }
        }
        running->set(false);
    });
}

}  // namespace VL::ProcessProvider
