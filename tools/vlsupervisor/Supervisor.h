#pragma once
// One service's supervisor (see Platform/Service/ServiceDatabase.h): a single-threaded poll
// loop over the control socket, the service's status and control channels, SIGCHLD and
// SIGTERM. Every wait is bounded: the service's connection and each control answer
// (connectWaitMs, controlWaitMs), the end of a process after STOPPED, a STOP of a driver or
// a shutdown (shutdownWaitMs, then SIGKILL).
//
// A service process counts as failed when it ends without reporting STOPPED, or after
// STOPPED with a nonzero Windows exit code when FailureActionsOnNonCrashFailures is set. A
// driver (no status channel: running while its program runs) counts as failed when its program
// ends while no stop was asked for, with any status (a driver ends only when asked; one that a
// signal ended cleanly must not leave the machine unheld), and that end goes to the system log.
// A failed one is restarted when its failure actions say so (the n-th failure takes the n-th
// action, the last one repeats; the count restarts after resetPeriod seconds without failure,
// never when it is 0). A failure within quickFailureWindowMs of the start waits at least quickFailureWaitMs.
// STOPPED with 0 (or a driver's end after a stop) ends the supervision. A failure of the very
// first start of a service (before it connected) is the start call's error, without restart.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Service/ServiceTypes.h"

namespace VlSupervisor {

struct Options {
    std::wstring service;
    int lockFd = -1;   // the held life lock (taken here when -1)
    int readyFd = -1;  // gets the start result as one 32-bit word (none when -1)
    int quickFailureWaitMs = 10000;
    int quickFailureWindowMs = 10000;
    int shutdownWaitMs = 20000;
    int connectWaitMs = 30000;
    int controlWaitMs = 30000;
    int stoppedExitWaitMs = 30000;
    int exitDelayMs = 0;  // a pause before the supervisor lets go of its lock at its end (tests)
};

class Supervisor {
public:
    explicit Supervisor(Options options);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Runs until the service has ended for good; the process exit code.
    int run();

private:
    using Clock = std::chrono::steady_clock;

    bool setUp(std::uint32_t& error);
    // True when the service database holds the service.
    bool serviceKnown() const;
    // Why the service could not be run, one line on standard error.
    void tellFailure(const char* what, std::uint32_t error) const;
    std::uint32_t spawn();
    void loop();
    int nextTimeoutMs() const;
    void onTimers();
    void onStatusPacket();
    void onControlAnswer();
    void onClient();
    void answerClient(int client, std::uint32_t error);
    std::uint32_t handleControl(int client, std::uint32_t control, bool& answered);
    void onSignal();
    void onChildExit(int waitStatus);
    void planRestart();
    std::uint32_t restartNow();
    void beginShutdown();
    void ackStart(std::uint32_t error);
    void publish();
    void closeChannels();
    void finish();
    bool isDriver() const;

    Options _options;
    std::uint64_t _startTicks;  // ours, published so that callers without root can tell we live
    VL::Platform::Service::ServiceStatus _status;
    std::uint32_t _type = 0x10;
    std::vector<std::string> _argv;

    int _listenFd = -1;
    int _signalFd = -1;
    int _statusFd = -1;
    int _controlFd = -1;
    pid_t _child = -1;
    bool _connected = false;
    bool _reportedStopped = false;
    bool _stopRequested = false;
    bool _connectTimedOut = false;
    bool _shuttingDown = false;
    bool _done = false;
    Clock::time_point _childStart{};
    std::optional<Clock::time_point> _connectDeadline;
    std::optional<Clock::time_point> _killDeadline;
    std::optional<Clock::time_point> _restartAt;
    std::optional<Clock::time_point> _lastFailure;
    unsigned _failureCount = 0;

    // Who waits for each control answer of the service, in order (-1: nobody).
    struct Waiter {
        int client;
        std::uint32_t control;
        Clock::time_point deadline;
    };
    std::deque<Waiter> _waiters;
};

}  // namespace VlSupervisor
