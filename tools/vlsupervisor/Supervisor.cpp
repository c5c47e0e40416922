/*
 * Runs one service as a child process and keeps its published status up to date until it ends for
 * good. run() takes the lock and opens the sockets in setUp, starts the image in spawn, and then
 * lives in loop, a single thread that polls signals, clients and the service's two channels. An
 * ordinary service reports over the status channel and gets its controls over the control channel;
 * a driver has neither and is steered by signals. An exit passes through onChildExit, which either
 * sets _done or has planRestart set _restartAt. finish gives up socket and lock and completes a
 * deletion asked for meanwhile.
 */
#include "Supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "Platform/Console/TerminationSignals.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFiles.h"
#include "Platform/Service/Wire.h"
#include "Platform/Text/Utf.h"

extern char** environ;

namespace VlSupervisor {

namespace S = VL::Platform::Service;
namespace Reg = VL::Platform::Registry;
namespace Error = VL::Platform::Service::Error;
namespace State = VL::Platform::Service::State;
namespace Wire = VL::Platform::Service::Wire;

namespace {

// Sets the descriptor to -1, so a second close does nothing. The destructor relies on this after
// finish has closed the same members.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// "exit status 0", "signal 15".
std::string describeEnd(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
}

// Reads the registry anew on each call, so a flag changed while the service runs is seen. A
// missing value gives nullopt.
std::optional<std::uint32_t> readDword(const std::wstring& name, const wchar_t* value) {
    const auto v = Reg::readValue(S::serviceKey(name), value);
    return v ? v->asDword() : std::nullopt;
}

bool isPending(std::uint32_t state) {
    return state == State::StartPending || state == State::StopPending || state == State::ContinuePending ||
           state == State::PausePending;
}

// Never negative, because poll would take that as "wait for ever". A deadline already past gives 0
// and one hours away 60000.
int msUntil(std::chrono::steady_clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

}  // namespace

Supervisor::Supervisor(Options options)
    : _options(std::move(options)), _startTicks(VL::Platform::ProcessHandle::readStartTime(::getpid())) {}

Supervisor::~Supervisor() {
    closeChannels();
    closeFd(_listenFd);
    closeFd(_signalFd);
    closeFd(_options.readyFd);
    closeFd(_options.lockFd);
}

// Depends on _type, which setUp reads from the configuration.
bool Supervisor::isDriver() const {
    return _type == static_cast<std::uint32_t>(S::ServiceType::KernelDriver) ||
           _type == static_cast<std::uint32_t>(S::ServiceType::FileSystemDriver);
}

int Supervisor::run() {
    std::uint32_t error = Error::Success;
    // A failed setUp leaves the status record alone, while a failed spawn below publishes a fresh
    // one with its error. Both tell the waiting starter through ackStart.
    if (!setUp(error)) {
        tellFailure("cannot run", error);
        ackStart(error);
        // Only a socket bound here is ours to remove (not one of a supervisor already running).
        if (_listenFd >= 0) ::unlink(S::Files::socketPath(_options.service).c_str());
        return 1;
    }
    error = spawn();
    if (error != Error::Success) {
        tellFailure("cannot start", error);
        ackStart(error);
        _status = S::ServiceStatus();
        _status.serviceType = _type;
        _status.win32ExitCode = error;
        publish();
        finish();
        return 1;
    }
    // A driver sends no connect message, so a successful exec already counts as its start. For
    // other services onStatusPacket acknowledges it.
    if (isDriver()) ackStart(Error::Success);
    loop();
    finish();
    return 0;
}

bool Supervisor::serviceKnown() const {
    std::uint32_t openError = 0;
    const auto manager = S::Manager::open(openError);
    S::ServiceConfig config;
    const auto service = manager ? manager->openService(_options.service, openError) : std::nullopt;
    return service && service->queryConfig(config) == Error::Success;
}

void Supervisor::tellFailure(const char* what, std::uint32_t error) const {
    const char* meaning = Error::text(error);
    std::cerr << "vlsupervisor: " << what << " the service '" << VL::Platform::Text::toUtf8(_options.service)
              << "': Windows error " << error << (meaning ? std::string(": ") + meaning : std::string()) << std::endl;
}

bool Supervisor::setUp(std::uint32_t& error) {
    // The answer for each step below that fails without naming an error of its own: the signal
    // descriptor, a socket path that is too long, or the socket itself.
    error = Error::AccessDenied;
    // These may come from the process that started us. Without the flag the service would inherit
    // them and keep its copies open after we close ours.
    for (int fd : {_options.lockFd, _options.readyFd}) {
        if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (_options.lockFd < 0) {
        _options.lockFd = S::Files::tryAcquireLock(_options.service);
        if (_options.lockFd < 0) {
            // A service that was never made has no lock folder either: that is no other supervisor.
            error = serviceKnown() ? Error::AlreadyRunning : Error::DoesNotExist;
            return false;
        }
    }
    std::uint32_t openError = 0;
    const auto manager = S::Manager::open(openError);
    const auto service = manager ? manager->openService(_options.service, openError) : std::nullopt;
    S::ServiceConfig config;
    if (!service || service->queryConfig(config) != Error::Success) {
        error = Error::DoesNotExist;
        return false;
    }
    _type = static_cast<std::uint32_t>(config.type);
    // The first word is the program. It goes to execve, which does not search PATH.
    for (const auto& arg : VL::Platform::splitCommandLine(config.imagePath)) _argv.push_back(VL::Platform::Text::toUtf8(arg));
    if (_argv.empty()) {
        error = Error::FileNotFound;
        return false;
    }

    sigset_t set;
    sigemptyset(&set);
    // Blocked signals are delivered through _signalFd and not to a handler. This comes before the
    // first fork, so not even the exit of a very short-lived child is missed. With SIGPIPE
    // ignored, writing to a starter that has gone is just an error.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    _signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (_signalFd < 0) return false;

    // The lock is held by now, so a file at this path is left over from an earlier run. It has to
    // go, since bind fails on an existing path.
    const std::string path = S::Files::socketPath(_options.service).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path, 107
    // characters fit.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    _listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Only its owner (and root) may connect; the peer check in onClient says the same.
    const mode_t old = ::umask(0177);
    // The mask turns the mode 0777 of a new socket into 0600. It belongs to the whole process, so
    // it is put back at once, before a service could inherit it.
    const bool bound = _listenFd >= 0 && ::bind(_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(old);
    if (!bound || ::listen(_listenFd, 16) != 0) return false;
    error = Error::Success;
    return true;
}

// Starts the image and resets all that belongs to one run. The failure count, the time of the last
// failure and _shuttingDown outlive it. On an error the members are untouched, so _status still
// tells of the run before.
std::uint32_t Supervisor::spawn() {
    // In both pairs end 0 is ours and end 1 the service's. All ends are made close-on-exec and the
    // child clears the flag on its own two, so ours never reach the service.
    int statusPair[2] = {-1, -1};
    int controlPair[2] = {-1, -1};
    if (!isDriver()) {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, statusPair) != 0) return Error::AccessDenied;
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, controlPair) != 0) {
            ::close(statusPair[0]);
            ::close(statusPair[1]);
            return Error::AccessDenied;
        }
    }
    // Tells whether exec worked. A successful exec closes the child's write end, and the parent
    // reads end of file; a failed one sends errno first.
    int execReport[2];
    if (::pipe2(execReport, O_CLOEXEC) != 0) return Error::AccessDenied;

    // Built before fork: the child only makes async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Values inherited from our own environment are dropped, or the service could find an old
        // descriptor number before the new one. A driver gets none of the three.
        if (entry.rfind(std::string(Wire::StatusFdVariable) + "=", 0) == 0 ||
            entry.rfind(std::string(Wire::ControlFdVariable) + "=", 0) == 0 ||
            entry.rfind(std::string(Wire::NameVariable) + "=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    if (!isDriver()) {
        env.push_back(std::string(Wire::StatusFdVariable) + "=" + std::to_string(statusPair[1]));
        env.push_back(std::string(Wire::ControlFdVariable) + "=" + std::to_string(controlPair[1]));
        env.push_back(std::string(Wire::NameVariable) + "=" + VL::Platform::Text::toUtf8(_options.service));
    }
    // The pointers lead into the strings of `env` and `_argv`, so neither may change from here to
    // execve. Growing `env` afterwards could move the strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : _argv) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        // The signal mask and an ignored SIGPIPE both survive exec. Left as they are, the service
        // would start with SIGTERM blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (statusPair[1] >= 0) ::fcntl(statusPair[1], F_SETFD, 0);
        if (controlPair[1] >= 0) ::fcntl(controlPair[1], F_SETFD, 0);
        ::execve(argv[0], argv.data(), envp.data());
        const int failure = errno;
        (void)!::write(execReport[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(execReport[1]);
    // The parent must drop its copies of the service's ends, or the channels would never show a
    // hang-up when the service dies.
    if (statusPair[1] >= 0) ::close(statusPair[1]);
    if (controlPair[1] >= 0) ::close(controlPair[1]);
    if (child < 0) {
        ::close(execReport[0]);
        if (statusPair[0] >= 0) ::close(statusPair[0]);
        if (controlPair[0] >= 0) ::close(controlPair[0]);
        return Error::AccessDenied;
    }
    int failure = 0;
    ssize_t n;
    do {
        n = ::read(execReport[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(execReport[0]);
    // The child is reaped here, and _child never held its pid, so the SIGCHLD still queued for it
    // finds nothing to do in onSignal. Whatever errno it sent, the caller gets FileNotFound.
    if (n == sizeof failure) {
        ::waitpid(child, nullptr, 0);
        if (statusPair[0] >= 0) ::close(statusPair[0]);
        if (controlPair[0] >= 0) ::close(controlPair[0]);
        return Error::FileNotFound;
    }

    _child = child;
    _statusFd = statusPair[0];
    _controlFd = controlPair[0];
    _connected = false;
    _reportedStopped = false;
    _stopRequested = false;
    _connectTimedOut = false;
    _childStart = Clock::now();
    _killDeadline.reset();
    _status = S::ServiceStatus();
    _status.serviceType = _type;
    _status.processId = child;
    // With no reports to wait for, a driver counts as running at once and accepts only a stop. A
    // service stays StartPending until its own report, and onTimers kills it if it has not
    // connected by the deadline.
    if (isDriver()) {
        _status.currentState = State::Running;
        _status.controlsAccepted = S::Accept::Stop;
        _connectDeadline.reset();
    } else {
        _status.currentState = State::StartPending;
        _connectDeadline = _childStart + std::chrono::milliseconds(_options.connectWaitMs);
    }
    publish();
    return Error::Success;
}

void Supervisor::loop() {
    // Both conditions are needed: while a restart is awaited there is no child, but _done is
    // false.
    while (!(_done && _child < 0)) {
        std::vector<pollfd> fds;
        fds.push_back({_signalFd, POLLIN, 0});
        // While a client waits for the service's answer, no other is accepted; new ones queue in
        // the listen backlog until it is answered or times out.
        const bool clientWaiting = std::any_of(_waiters.begin(), _waiters.end(), [](const Waiter& w) { return w.client >= 0; });
        const int listenAt = clientWaiting ? -1 : static_cast<int>(fds.size());
        if (!clientWaiting) fds.push_back({_listenFd, POLLIN, 0});
        // The places in `fds` shift with what is open. With both channels open, status and control
        // sit at 2 and 3, or at 1 and 2 when the listening socket is left out.
        const int statusAt = _statusFd >= 0 ? static_cast<int>(fds.size()) : -1;
        if (_statusFd >= 0) fds.push_back({_statusFd, POLLIN, 0});
        const int controlAt = _controlFd >= 0 ? static_cast<int>(fds.size()) : -1;
        if (_controlFd >= 0) fds.push_back({_controlFd, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), nextTimeoutMs());
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            // The channels come before the signals: when a Stopped report and SIGCHLD arrive in
            // the same pass, the report has to be taken before onChildExit closes the channel and
            // judges the exit.
            if (statusAt >= 0 && fds[statusAt].revents) onStatusPacket();
            if (controlAt >= 0 && fds[controlAt].revents) onControlAnswer();
            if (listenAt >= 0 && fds[listenAt].revents) onClient();
            if (fds[0].revents) onSignal();
        }
        onTimers();
    }
}

// The nearest deadline decides, capped at one second: with a kill due in 300 ms and a client's
// limit in 5000 ms, poll waits 300 ms.
int Supervisor::nextTimeoutMs() const {
    int timeout = 1000;
    for (const auto& when : {_connectDeadline, _killDeadline, _restartAt}) {
        if (when) timeout = std::min(timeout, msUntil(*when));
    }
    for (const Waiter& w : _waiters) {
        if (w.client >= 0) timeout = std::min(timeout, msUntil(w.deadline));
    }
    return timeout;
}

void Supervisor::onTimers() {
    const auto now = Clock::now();
    // Only the kill happens here; the rest follows when SIGCHLD arrives. _connectTimedOut lets
    // onChildExit report RequestTimeout instead of ProcessAborted.
    if (_connectDeadline && now >= *_connectDeadline && _child > 0 && !_connected) {
        _connectDeadline.reset();
        _connectTimedOut = true;
        ::kill(_child, SIGKILL);
    }
    if (_killDeadline && now >= *_killDeadline && _child > 0) {
        _killDeadline.reset();
        ::kill(_child, SIGKILL);
    }
    // The entry stays in the queue without its client. Answers are matched to waiters by order
    // alone, so removing it would hand the late answer to the next client.
    for (Waiter& w : _waiters) {
        if (w.client >= 0 && now >= w.deadline) {
            answerClient(w.client, Error::RequestTimeout);
            w.client = -1;  // its answer, if it ever comes, goes nowhere
        }
    }
    if (_restartAt && now >= *_restartAt) {
        _restartAt.reset();
        restartNow();
    }
}

void Supervisor::onStatusPacket() {
    Wire::StatusReport report;
    const auto got = Wire::receive(_statusFd, report, 0);
    if (got == Wire::Received::Timeout) return;
    // Closing our end takes the descriptor out of the poll set, which would otherwise report the
    // hang-up on every pass.
    if (got != Wire::Received::Ok) {
        // The process is ending (or broke the protocol); its exit comes through SIGCHLD.
        closeFd(_statusFd);
        return;
    }
    Wire::Ack ack;
    // The connect message ends the start: the deadline goes, and the starter hears of success.
    // After a restart ackStart does nothing, as its descriptor is closed.
    if (report.kind == Wire::StatusReport::ConnectKind) {
        _connected = true;
        _connectDeadline.reset();
        Wire::send(_statusFd, ack);
        ackStart(Error::Success);
        return;
    }
    if (report.kind != Wire::StatusReport::StatusKind) {
        ack.error = Error::InvalidParameter;
        Wire::send(_statusFd, ack);
        return;
    }
    _status.serviceType = report.serviceType;
    _status.currentState = report.currentState;
    _status.controlsAccepted = report.controlsAccepted;
    _status.win32ExitCode = report.win32ExitCode;
    _status.serviceSpecificExitCode = report.serviceSpecificExitCode;
    _status.checkPoint = report.checkPoint;
    _status.waitHint = report.waitHint;
    // The pid is the one we forked, not one the service names.
    _status.processId = _child;
    // The first Stopped report gives the process a limited time to exit. The limit can only bring
    // a kill forward: one due in 20 s moves to 5 s if that is the wait, but one due in 2 s stays.
    // Repeated reports do not start the wait again.
    if (report.currentState == State::Stopped && !_reportedStopped) {
        _reportedStopped = true;
        const auto limit = Clock::now() + std::chrono::milliseconds(_options.stoppedExitWaitMs);
        if (!_killDeadline || *_killDeadline > limit) _killDeadline = limit;
    }
    // Published before the acknowledgement, so the new status is already written when the service
    // gets its answer.
    publish();
    Wire::send(_statusFd, ack);
}

void Supervisor::onControlAnswer() {
    Wire::Ack answer;
    const auto got = Wire::receive(_controlFd, answer, 0);
    if (got == Wire::Received::Timeout) return;
    if (got != Wire::Received::Ok) {
        closeFd(_controlFd);
        return;
    }
    // The service answers in the order the requests were sent, so the front entry is the one
    // meant. Answers to abandoned or shutdown entries are taken off too, but go to nobody.
    if (_waiters.empty()) return;
    const Waiter w = _waiters.front();
    _waiters.pop_front();
    if (w.control == S::Control::Stop && answer.error == Error::Success) _stopRequested = true;
    if (w.client >= 0) answerClient(w.client, answer.error);
}

// Sends the result with the current status and closes `client`. The caller must forget the
// descriptor afterwards.
void Supervisor::answerClient(int client, std::uint32_t error) {
    Wire::send(client, Wire::toResponse(error, _status));
    ::close(client);
}

void Supervisor::onClient() {
    const int client = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, not the client. Only root and our own effective user
    // get further; others are closed without an answer.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
        ::close(client);
        return;
    }
    Wire::Request request;
    // The loop stands still during this wait, so a client that connects and says nothing holds it
    // up for a second at most.
    if (Wire::receive(client, request, 1000) != Wire::Received::Ok) {
        ::close(client);
        return;
    }
    if (request.op == Wire::Request::StartOp) {
        // Three cases: a planned restart is brought forward and gives its own result, a living
        // child means AlreadyRunning, and with neither the supervisor is about to end and takes
        // nothing more.
        std::uint32_t error = Error::AlreadyRunning;
        if (_restartAt && !_shuttingDown) {
            _restartAt.reset();
            error = restartNow();
        } else if (_child < 0) {
            error = Error::CannotAcceptControl;
        }
        answerClient(client, error);
        return;
    }
    if (request.op != Wire::Request::ControlOp) {
        answerClient(client, Error::InvalidParameter);
        return;
    }
    // When `answered` comes back true, the client belongs to _waiters and must not be touched
    // here.
    bool answered = false;
    const std::uint32_t error = handleControl(client, request.control, answered);
    if (!answered) answerClient(client, error);
}

std::uint32_t Supervisor::handleControl(int client, std::uint32_t control, bool& answered) {
    answered = false;
    if (_child < 0 || _reportedStopped || _status.currentState == State::Stopped) return Error::NotActive;
    // Clients may not send these. Shutdown goes out only from beginShutdown.
    if (control == S::Control::Shutdown || control == S::Control::Preshutdown ||
        control == S::Control::SessionChange) {
        return Error::InvalidParameter;
    }
    // A driver has no channel to ask, so the stop becomes SIGTERM and the pending state is set
    // here on its behalf. If it is still alive after shutdownWaitMs, onTimers kills it.
    if (isDriver()) {
        if (control == S::Control::Interrogate) return Error::Success;
        if (_status.currentState == State::StopPending) return Error::CannotAcceptControl;
        if (control != S::Control::Stop) return Error::InvalidServiceControl;
        ::kill(_child, SIGTERM);
        _stopRequested = true;
        _status.currentState = State::StopPending;
        _status.controlsAccepted = 0;
        _killDeadline = Clock::now() + std::chrono::milliseconds(_options.shutdownWaitMs);
        publish();
        return Error::Success;
    }
    // Interrogate changes nothing, so it is let through in a pending state as well. Other controls
    // need a settled state and, where acceptBitFor names a bit, the service's consent to it.
    if (control != S::Control::Interrogate) {
        if (isPending(_status.currentState)) return Error::CannotAcceptControl;
        const std::uint32_t needed = S::acceptBitFor(control);
        if (needed != 0 && (_status.controlsAccepted & needed) == 0) return Error::InvalidServiceControl;
    }
    if (!_connected || _controlFd < 0) return Error::CannotAcceptControl;
    Wire::ControlRequest request;
    request.control = control;
    if (!Wire::send(_controlFd, request)) return Error::NotActive;
    // Queued only after a successful send, so the queue holds exactly the requests whose answers
    // are outstanding, in their order.
    _waiters.push_back({client, control, Clock::now() + std::chrono::milliseconds(_options.controlWaitMs)});
    answered = true;
    return Error::Success;
}

void Supervisor::onSignal() {
    signalfd_siginfo info;
    // Reads until the non-blocking descriptor is empty.
    while (::read(_signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) {
            int status = 0;
            // Only the current child is waited for, without blocking, since SIGCHLD also comes
            // when a child is merely paused or was reaped in spawn.
            if (_child > 0 && ::waitpid(_child, &status, WNOHANG) == _child) onChildExit(status);
        } else {
            beginShutdown();
        }
    }
}

void Supervisor::onChildExit(int waitStatus) {
    // Cleared first, so nothing below can signal a pid the system may hand out again.
    _child = -1;
    closeChannels();
    _connectDeadline.reset();
    _killDeadline.reset();
    for (const Waiter& w : _waiters) {
        // The process is gone, which is what a client asking for a stop wanted. For other controls
        // it means there was nobody left to act.
        if (w.client >= 0) answerClient(w.client, w.control == S::Control::Stop ? Error::Success : Error::NotActive);
    }
    _waiters.clear();
    // ackStart closes readyFd, so an open one means the first start was never confirmed. The
    // starter gets the error and no restart is planned. Without a readyFd from the beginning, an
    // early exit is treated like a later one below.
    if (_options.readyFd >= 0) {
        // The first start never got as far as the service's connection.
        ackStart(_connectTimedOut ? Error::RequestTimeout : Error::ProcessAborted);
        _status = S::ServiceStatus();
        _status.serviceType = _type;
        _status.win32ExitCode = Error::ProcessAborted;
        publish();
        _done = true;
        return;
    }
    if (isDriver()) {
        // A driver that ends without a stop asked of it is restarted like a crashed service,
        // whatever its status (a clean exit included: a signal someone sent it may have asked for
        // one): a machine whose driver is gone would be judged by polling only.
        const bool failed = !(_stopRequested || _shuttingDown);
        if (failed) {
            VL::Platform::Console::writeSystemLog(
                "vlsupervisor", "the driver service " + VL::Platform::Text::toUtf8(_options.service) +
                                    " ended without a stop asked of it (" + describeEnd(waitStatus) +
                                    "): restarted by its failure actions");
        }
        _status = S::ServiceStatus();
        _status.serviceType = _type;
        _status.win32ExitCode = failed ? Error::ProcessAborted : Error::Success;
        publish();
        if (failed) {
            planRestart();
        } else {
            _done = true;
        }
        return;
    }
    bool failed;
    // A service that reported Stopped has failed only if its exit code is not 0 and the registry
    // value asks for it: code 5 with the value missing or 0 ends the supervisor, with 1 it goes to
    // planRestart. Exiting without that report counts as a crash, even with exit status 0.
    if (_reportedStopped) {
        failed = _status.win32ExitCode != 0 && readDword(_options.service, L"FailureActionsOnNonCrashFailures").value_or(0) != 0;
    } else {
        failed = true;
        _status.currentState = State::Stopped;
        _status.controlsAccepted = 0;
        _status.win32ExitCode = Error::ProcessAborted;
        _status.serviceSpecificExitCode = 0;
        _status.checkPoint = 0;
        _status.waitHint = 0;
    }
    _status.processId = 0;
    publish();
    if (_shuttingDown || !failed) {
        _done = true;
        return;
    }
    planRestart();
}

void Supervisor::planRestart() {
    // Giving up is the default: each early return below leaves _done set and ends the loop. Only
    // the last line takes it back.
    _done = true;
    if (!Reg::keyExists(S::serviceKey(_options.service)) || readDword(_options.service, L"DeleteFlag").value_or(0) != 0) {
        return;
    }
    // The actions are read at each failure, so a change made while the service ran takes effect.
    std::uint32_t error = 0;
    const auto manager = S::Manager::open(error);
    const auto service = manager ? manager->openService(_options.service, error) : std::nullopt;
    S::FailureActions actions;
    if (!service || service->queryFailureActions(actions) != Error::Success || actions.actions.empty()) return;
    const auto now = Clock::now();
    // The count starts over when the last failure is longer ago than the reset period. With a
    // period of 0 it never does.
    if (actions.resetPeriodSeconds > 0 && _lastFailure &&
        now - *_lastFailure > std::chrono::seconds(actions.resetPeriodSeconds)) {
        _failureCount = 0;
    }
    ++_failureCount;
    _lastFailure = now;
    // The last action repeats. With three actions, failures 1, 2 and 3 take entries 0, 1 and 2,
    // and failure 5 gives min(5, 3) - 1 = 2 again.
    const auto& action = actions.actions[std::min<std::size_t>(_failureCount, actions.actions.size()) - 1];
    if (action.type != S::FailureAction::Type::Restart) return;
    auto delay = std::chrono::milliseconds(action.delayMs);
    // A service that dies soon after its start waits at least quickFailureWaitMs, so a delay of 0
    // cannot become a tight restart loop. A longer configured delay is kept.
    if (now - _childStart < std::chrono::milliseconds(_options.quickFailureWindowMs)) {
        delay = std::max(delay, std::chrono::milliseconds(_options.quickFailureWaitMs));
    }
    _restartAt = now + delay;
    _done = false;
}

// Called when the delay is over or when a client asks for a start; both clear _restartAt first, so
// one plan cannot start two children.
std::uint32_t Supervisor::restartNow() {
    if (readDword(_options.service, L"DeleteFlag").value_or(0) != 0) {
        // Marked for deletion while it waited for its restart: it ends here.
        _done = true;
        return Error::MarkedForDelete;
    }
    const std::uint32_t error = spawn();
    if (error != Error::Success) {
        // The image cannot be run any more: restarting again would fail the same way.
        _status.win32ExitCode = error;
        publish();
        _done = true;
    }
    return error;
}

void Supervisor::beginShutdown() {
    // A second signal must not push the kill deadline further away.
    if (_shuttingDown) return;
    _shuttingDown = true;
    // No child is running while a restart is planned, so cancelling the plan is all it takes to
    // end.
    if (_restartAt) {
        _restartAt.reset();
        _done = true;
    }
    if (_child < 0) {
        _done = true;
        return;
    }
    _killDeadline = Clock::now() + std::chrono::milliseconds(_options.shutdownWaitMs);
    // Only a connected service that accepts Shutdown and has not yet reported its stop is asked
    // over the channel. Otherwise, or if sending fails, it gets SIGTERM. The kill deadline above
    // covers both ways.
    const bool takesShutdown = !isDriver() && _connected && _controlFd >= 0 && !_reportedStopped &&
                               (_status.controlsAccepted & S::Accept::Shutdown) != 0;
    if (takesShutdown) {
        Wire::ControlRequest request;
        request.control = S::Control::Shutdown;
        if (Wire::send(_controlFd, request)) {
            // The entry has no client but keeps the queue in step, so the answer to this request
            // is not taken for another's. Its deadline is never looked at.
            _waiters.push_back({-1, S::Control::Shutdown, Clock::now()});
            return;
        }
    }
    ::kill(_child, SIGTERM);
}

void Supervisor::ackStart(std::uint32_t error) {
    // Writes at most once: the descriptor is closed afterwards, and later calls return here.
    if (_options.readyFd < 0) return;
    (void)!::write(_options.readyFd, &error, sizeof error);
    closeFd(_options.readyFd);
}

void Supervisor::publish() {
    S::Files::StatusRecord record;
    record.status = _status;
    record.supervisorPid = ::getpid();
    // A pid can be used again after we are gone; with the start time beside it, a reader can tell
    // us from a later process.
    record.supervisorStartTicks = _startTicks;
    S::Files::writeStatus(_options.service, record);
}

void Supervisor::closeChannels() {
    closeFd(_statusFd);
    closeFd(_controlFd);
}

void Supervisor::finish() {
    // Removed while the lock is still held. Later, the path could already belong to the next
    // supervisor.
    if (_listenFd >= 0) ::unlink(S::Files::socketPath(_options.service).c_str());
    closeFd(_listenFd);
    if (_options.exitDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(_options.exitDelayMs));
    // A deletion asked for while we lived marks the key and then looks at our lock (see
    // ServiceHandle::remove): so the flag is read only once the lock is gone, or a mark made
    // after our last look would stay for ever. A supervisor started meanwhile holds the lock
    // again and deletes the key when it ends.
    closeFd(_options.lockFd);
    if (readDword(_options.service, L"DeleteFlag").value_or(0) == 0) return;
    // Taking the lock again makes sure no new supervisor is using the key. If one holds it, the
    // deletion is left to that one.
    const int lock = S::Files::tryAcquireLock(_options.service);
    if (lock < 0) return;
    Reg::deleteKey(S::serviceKey(_options.service));
    S::Files::removeStatus(_options.service);
    ::close(lock);
}

}  // namespace VlSupervisor
