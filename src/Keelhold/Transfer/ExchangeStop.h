#pragma once
// The stop flag of every exchange the calling thread runs: a request without a flag of its own
// takes the thread's. The Scheduler sets it on its thread, so that terminate() ends an exchange
// in flight within about a second although the server operations take no flag themselves.
#include <atomic>

namespace VL::Transfer {

class ScopedExchangeStop {
public:
    // Installs `stop` for the calling thread until destruction, then restores the previous one.
    explicit ScopedExchangeStop(const std::atomic<bool>* stop);
    ~ScopedExchangeStop();
    ScopedExchangeStop(const ScopedExchangeStop&) = delete;
    ScopedExchangeStop& operator=(const ScopedExchangeStop&) = delete;

private:
    const std::atomic<bool>* _previous;
};

// The calling thread's flag; nullptr when none was installed.
const std::atomic<bool>* threadExchangeStop();

}  // namespace VL::Transfer
