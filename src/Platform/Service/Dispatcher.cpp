/*
 * Runs a service's main function on its own thread while the calling thread loops over three
 * wake-up sources: control requests, SIGTERM and the stop notice. The two channels to the
 * supervisor are inherited descriptors named in environment variables, and a handshake must
 * succeed before the service starts. Status reports travel on one channel and controls on the
 * other, so a handler can report status while its control is still unanswered. Shared state sits
 * behind one mutex; a second one, taken first where both are needed, keeps each report paired with
 * its acknowledgement.
 */
#include "Platform/Service/Dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Service/Wire.h"

namespace VL::Platform::Service {

namespace {

constexpr int AckWaitMs = 5000;
// How long the dispatcher lets the service main function finish after STOPPED.
constexpr auto MainReturnWait = std::chrono::seconds(30);

// SIGTERM reaches the dispatcher's loop through this pipe (the handler only writes a byte).
int termPipe[2] = {-1, -1};

void onTerm(int) {
    // The handler can interrupt code that is about to read errno, so the value is put back. The
    // pipe does not block: if it is full, the byte is dropped, and those already waiting wake the
    // loop anyway.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(termPipe[1], &byte, 1);
    errno = saved;
}

struct DispatcherState {
    std::mutex mutex;           // the fields below
    bool running = false;
    int statusFd = -1;
    int controlFd = -1;
    int stoppedFd = -1;         // eventfd, set when STOPPED was reported
    ControlHandler handler;
    // The control mask from the latest report. It stays 0 until the service first reports, so a
    // SIGTERM before that ends the process.
    std::uint32_t accepted = 0;
    std::mutex reportMutex;     // one report on the status channel at a time
};

DispatcherState& state() {
    // Built on first use, which C++ guards against concurrent callers.
    static DispatcherState s;
    return s;
}

constexpr std::uint32_t TheHandle = 1;

int takeFd(const char* variable) {
    const char* text = std::getenv(variable);
    if (!text || !*text) return -1;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    // Refuses trailing characters ("12x") and the standard streams 0 to 2. The fcntl call fails on
    // a number that is not an open descriptor, and otherwise keeps programs the service starts
    // from inheriting the channel.
    if (*end != 0 || fd < 3 || fd > 65535 || ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) return -1;
    return static_cast<int>(fd);
}

// Delivers one control to the handler; the result is the Windows error for the caller.
std::uint32_t deliver(std::uint32_t control, std::uint32_t eventType) {
    ControlHandler handler;
    {
        std::lock_guard lock(state().mutex);
        // Copied so that the handler runs without the lock; it may call reportStatus, which takes
        // the same mutex and would otherwise deadlock.
        handler = state().handler;
    }
    if (!handler) return Error::InvalidServiceControl;
    return handler(control, eventType, nullptr);
}

void closeAll(DispatcherState& s) {
    // Waits for a report in progress, so the descriptors are not closed under it. The order of the
    // two locks must match reportStatus.
    std::lock_guard report(s.reportMutex);
    std::lock_guard lock(s.mutex);
    for (int* fd : {&s.statusFd, &s.controlFd, &s.stoppedFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    s.handler = nullptr;
    s.accepted = 0;
    s.running = false;
}

}  // namespace

std::uint32_t runDispatcher(const std::wstring& serviceName, ServiceMainFunction serviceMain) {
    DispatcherState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.running) return Error::ControllerConnect;
        s.statusFd = takeFd(Wire::StatusFdVariable);
        s.controlFd = takeFd(Wire::ControlFdVariable);
        if (s.statusFd < 0 || s.controlFd < 0) {
            s.statusFd = s.controlFd = -1;
            return Error::ControllerConnect;
        }
        // Children of the service are not services.
        ::unsetenv(Wire::StatusFdVariable);
        ::unsetenv(Wire::ControlFdVariable);
        ::unsetenv(Wire::NameVariable);
        s.stoppedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        s.running = true;
    }
    Wire::StatusReport connect;
    connect.kind = Wire::StatusReport::ConnectKind;
    Wire::Ack ack;
    // The status channel carries this handshake too. Without an acknowledgement within five
    // seconds the state is reset and the service main function never runs.
    if (s.stoppedFd < 0 || !Wire::send(s.statusFd, connect) ||
        Wire::receive(s.statusFd, ack, AckWaitMs) != Wire::Received::Ok) {
        closeAll(s);
        return Error::ControllerConnect;
    }

    // The pipe must exist before the signal handler that writes to it is installed. It is kept for
    // the life of the process and reused by a later call.
    if (termPipe[0] < 0 && ::pipe2(termPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeAll(s);
        return Error::ControllerConnect;
    }
    struct sigaction term {};
    term.sa_handler = onTerm;
    sigemptyset(&term.sa_mask);
    // Restarts system calls that SIGTERM interrupts in the service's threads. poll is not
    // restarted by this flag, hence the EINTR test in the loop.
    term.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ::sigaction(SIGTERM, &term, &previous);

    // Shared with the main thread, which may outlive this call when it never returns.
    struct MainDone {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto mainDone = std::make_shared<MainDone>();
    std::thread mainThread([mainDone, main = std::move(serviceMain), name = serviceName] {
        main({name});
        std::lock_guard lock(mainDone->mutex);
        mainDone->done = true;
        mainDone->changed.notify_all();
    });

    bool shutdownDelivered = false;
    bool stopped = false;
    while (!stopped) {
        pollfd fds[3] = {{s.controlFd, POLLIN, 0}, {termPipe[0], POLLIN, 0}, {s.stoppedFd, POLLIN, 0}};
        if (::poll(fds, 3, 1000) < 0 && errno != EINTR) break;
        // The rest of this pass still runs, so a control that arrived together with the stop is
        // answered before the loop ends.
        if (fds[2].revents & POLLIN) stopped = true;
        bool shutdownWanted = false;
        if (fds[1].revents & POLLIN) {
            char drain[16];
            // Empties the pipe until it would block, which merges several SIGTERMs into one
            // request.
            while (::read(termPipe[0], drain, sizeof drain) > 0) {
            }
            shutdownWanted = true;
        }
        if (fds[0].revents & POLLIN) {
            Wire::ControlRequest request;
            const auto got = Wire::receive(s.controlFd, request, 0);
            if (got == Wire::Received::Ok) {
                Wire::Ack answer;
                answer.error = deliver(request.control, request.eventType);
                // Remembered so that a SIGTERM following the supervisor's own shutdown control
                // does not deliver it a second time.
                if (request.control == Control::Shutdown) shutdownDelivered = true;
                Wire::send(s.controlFd, answer);
            } else if (got == Wire::Received::Closed) {
                // The supervisor is gone: as at a machine shutdown.
                shutdownWanted = true;
                ::close(s.controlFd);
                std::lock_guard lock(s.mutex);
                // poll skips negative descriptors, so the loop goes on with the other two sources
                // and does not wake endlessly for the closed channel.
                s.controlFd = -1;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            shutdownWanted = true;
        }
        if (shutdownWanted && !stopped && !shutdownDelivered) {
            std::uint32_t accepted;
            {
                std::lock_guard lock(s.mutex);
                // Without a handler nobody could act on the control, so the mask counts as empty.
                accepted = s.handler ? s.accepted : 0;
            }
            if (accepted & Accept::Shutdown) {
                shutdownDelivered = true;
                deliver(Control::Shutdown, 0);
            } else {
                // Not a service that takes part in shutdown: end as the signal says.
                ::sigaction(SIGTERM, &previous, nullptr);
                ::raise(SIGTERM);
            }
        }
    }
    ::sigaction(SIGTERM, &previous, nullptr);
    bool joinable;
    {
        std::unique_lock lock(mainDone->mutex);
        // The predicate also covers a main function that returned before this wait began.
        joinable = mainDone->changed.wait_for(lock, MainReturnWait, [&] { return mainDone->done; });
    }
    if (joinable) {
        mainThread.join();
    } else {
        // Destroying a std::thread that is still joinable terminates the process, so a main
        // function that has not returned is let go.
        mainThread.detach();
    }
    closeAll(s);
    return Error::Success;
}

std::optional<StatusHandle> registerControlHandler(const std::wstring&, ControlHandler handler, std::uint32_t& error) {
    DispatcherState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.running) {
        error = Error::ControllerConnect;
        return std::nullopt;
    }
    // A later registration replaces the earlier handler; a delivery already under way finishes
    // with its own copy.
    s.handler = std::move(handler);
    error = Error::Success;
    return StatusHandle{TheHandle};
}

std::uint32_t reportStatus(const StatusHandle& handle, const ServiceStatus& status) {
    DispatcherState& s = state();
    if (handle.id != TheHandle || status.currentState < State::Stopped || status.currentState > State::Paused) {
        return Error::InvalidParameter;
    }
    // Held until the end, so that two threads cannot take each other's acknowledgements and
    // closeAll cannot close the descriptors before the stop notice is written.
    std::lock_guard report(s.reportMutex);
    int fd;
    int stoppedFd;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running) return Error::InvalidParameter;
        fd = s.statusFd;
        stoppedFd = s.stoppedFd;
        // Stored before sending, so the SIGTERM decision follows the service's latest word even if
        // the supervisor does not answer.
        s.accepted = status.controlsAccepted;
    }
    Wire::StatusReport packet;
    packet.kind = Wire::StatusReport::StatusKind;
    packet.serviceType = status.serviceType;
    packet.currentState = status.currentState;
    packet.controlsAccepted = status.controlsAccepted;
    packet.win32ExitCode = status.win32ExitCode;
    packet.serviceSpecificExitCode = status.serviceSpecificExitCode;
    packet.checkPoint = status.checkPoint;
    packet.waitHint = status.waitHint;
    Wire::Ack ack;
    std::uint32_t result = Error::Success;
    if (!Wire::send(fd, packet) || Wire::receive(fd, ack, AckWaitMs) != Wire::Received::Ok) {
        result = Error::ControllerConnect;
    }
    if (status.currentState == State::Stopped) {
        // An eventfd takes an eight-byte counter. It is written even when sending failed, because
        // the dispatcher has to end once the service has stopped, with or without a supervisor.
        const std::uint64_t one = 1;
        (void)!::write(stoppedFd, &one, sizeof one);
    }
    return result;
}

}  // namespace VL::Platform::Service
