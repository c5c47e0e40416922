#pragma once
// The base of both producers of execution requests (the driver adapter and the process
// monitor): a work pool, the producer's two state flags and the handler that evaluates one
// request.
//
// submitEvent() guards each request's verdict (prepare included): when the handler throws, the error is logged
// and, unless a verdict was sent already, the request is answered with allow, so one bad
// request neither ends the service nor leaves a program start waiting. With a late handler,
// the watchdog answers each request that is not answered by its budget (VerdictTicket: exactly
// one answer), from the queue or from a worker stuck in it, which it replaces, and at once
// each request that finds its user's queue full (the pool's cap per user).
#include <atomic>
#include <functional>

#include "Keelhold/ProcessProvider/ProcessEvent.h"
#include "Keelhold/ProcessProvider/ProcessProviderPool.h"

namespace VL::ProcessProvider {

class ProcessProvider : public ProcessProviderPool {
public:
    using Handler = std::function<void(const ProcessEvent&)>;

    explicit ProcessProvider(Handler handler);
    ~ProcessProvider() override;

    // Clears active and sets shutdown.
    void shutdown();

    bool isActive() const { return _active.load(); }
    bool isShutdown() const { return _shutdown.load(); }

    // Queues a task that runs the handler on a copy of `event`, in the turn of its starter.
    void submitEvent(const ProcessEvent& event);

    // What answers a request at its budget on the watchdog's thread (nothing when empty): it
    // must not wait on anything a user controls.
    void setLateHandler(Handler late) { _late = std::move(late); }

protected:
    // On the worker, before the handler: the facts a producer leaves to the worker so that its
    // own thread only moves requests. Nothing by default.
    virtual void prepare(ProcessEvent& event) { (void)event; }

    std::atomic<bool> _active{false};
    std::atomic<bool> _shutdown{false};
    Handler _handler;
    Handler _late;
};

}  // namespace VL::ProcessProvider
