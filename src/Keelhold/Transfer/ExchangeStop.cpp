/*
 * Keeps one stop-flag pointer per thread; nested scopes must end in reverse order, on the thread
 * that created them.
 */
#include "Keelhold/Transfer/ExchangeStop.h"

namespace VL::Transfer {

namespace {
thread_local const std::atomic<bool>* tlStop = nullptr;
}

ScopedExchangeStop::ScopedExchangeStop(const std::atomic<bool>* stop) : _previous(tlStop)
{
    tlStop = stop;
}

ScopedExchangeStop::~ScopedExchangeStop()
{
    tlStop = _previous;
}

const std::atomic<bool>* threadExchangeStop()
{
    return tlStop;
}

}  // namespace VL::Transfer
