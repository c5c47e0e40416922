// Status, start and control of a service: the files and the socket of its supervisor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/File/OpenFile.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFiles.h"
#include "Platform/Service/Wire.h"
#include "Platform/Text/Utf.h"

namespace VL::Platform::Service {

namespace Reg = VL::Platform::Registry;

namespace {

// The supervisor bounds the service's connection and its control handler at 30 s; the
// caller waits a little longer so the supervisor's own answer comes first.
constexpr int AnswerWaitMs = 35000;

// An empty result stands both for a missing value and for one that asDword cannot give as a
// number, so a caller's value_or default covers either case.
std::optional<std::uint32_t> readDword(const std::wstring& key, const wchar_t* name) {
    const auto v = Reg::readValue(key, name);
    return v ? v->asDword() : std::nullopt;
}

// An empty VL_SUPERVISOR counts as unset. /proc/self/exe names the running binary itself, so the
// sibling is found whatever the working directory or argv[0].
std::filesystem::path supervisorProgram() {
    if (const char* v = std::getenv("VL_SUPERVISOR"); v && *v) return v;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / "vlsupervisor";
}

// One request to the supervisor's socket and its answer.
std::uint32_t exchange(const std::wstring& name, const Wire::Request& request, Wire::Response& response) {
    const std::string path = Files::socketPath(name).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array of 108 bytes on Linux and the terminator must fit as well: a path
    // of 107 bytes passes, one of 108 is refused here instead of overrunning the copy below.
    if (path.size() >= sizeof address.sun_path) return Error::InvalidParameter;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET is connected but keeps message boundaries, so a request and its answer travel
    // as whole messages.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Error::AccessDenied;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Failures such as a missing socket file or nobody listening on it mean that no supervisor
        // serves this name.
        return errno == EACCES ? Error::AccessDenied : Error::NotActive;
    }
    if (!Wire::send(fd.get(), request)) return Error::NotActive;
    switch (Wire::receive(fd.get(), response, AnswerWaitMs)) {
        case Wire::Received::Ok: return response.error;
        // The request has already gone out at this point, so after a timeout the supervisor may
        // still carry it out.
        case Wire::Received::Timeout: return Error::RequestTimeout;
        default: return Error::NotActive;
    }
}

// Starts the supervisor, detached from us (own session, not our child), and waits for its
// word that the service runs. `lockFd` is the held life lock; the supervisor inherits it.
std::uint32_t launchSupervisor(const std::wstring& name, int lockFd) {
    const std::filesystem::path program = supervisorProgram();
    // Checked before forking because a failed execv happens in a detached process, and there it
    // would reach the caller as RequestTimeout, not as FileNotFound.
    if (::access(program.c_str(), X_OK) != 0) return Error::FileNotFound;
    int ready[2];
    // Both ends are close-on-exec. The child clears the flag on the write end alone, so the
    // supervisor inherits that end and not the read end.
    if (::pipe2(ready, O_CLOEXEC) != 0) return Error::AccessDenied;
    UniqueFd readyRead(ready[0]);
    UniqueFd readyWrite(ready[1]);
    const UniqueFd devNull = openFile("/dev/null", O_RDWR);
    if (devNull.get() < 0) return Error::AccessDenied;

    // Everything the children need is made before fork: after it only async-signal-safe calls.
    std::vector<std::string> args = {program.string(), "--service", Text::toUtf8(name),
                                     "--lock-fd", std::to_string(lockFd), "--ready-fd",
                                     std::to_string(readyWrite.get())};
    // argv points into the strings of args, so args must not change or go away before execv. Both
    // forks copy the memory, and the pointers stay valid in the children.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t middle = ::fork();
    if (middle < 0) return Error::AccessDenied;
    if (middle == 0) {
        ::setsid();
        // The second fork leaves the supervisor in the new session without leading it, so it
        // cannot acquire a controlling terminal. The middle process exits at once, and the
        // supervisor is no longer our child to reap.
        const pid_t supervisor = ::fork();
        if (supervisor != 0) ::_exit(supervisor < 0 ? 1 : 0);
        // The signal mask survives fork and exec, so signals blocked in the calling thread would
        // stay blocked in the supervisor.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit
        // defaults.
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
        ::dup2(devNull.get(), 0);
        ::dup2(devNull.get(), 1);
        ::dup2(devNull.get(), 2);
        ::fcntl(lockFd, F_SETFD, 0);
        ::fcntl(readyWrite.get(), F_SETFD, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // Our copy of the write end has to go before the poll: while it is open, a supervisor that
    // died would cause no hang-up and we would wait the full 35 s.
    readyWrite.reset();
    std::uint32_t error = Error::RequestTimeout;
    pollfd p{readyRead.get(), POLLIN, 0};
    // Both a written word and a hang-up make poll return 1. After a hang-up without a word, read
    // gives 0 bytes and the error stays RequestTimeout; a full four-byte word replaces it, 0
    // meaning success.
    if (::poll(&p, 1, AnswerWaitMs) == 1) {
        std::uint32_t word = 0;
        if (::read(readyRead.get(), &word, sizeof word) == sizeof word) error = word;
    }
    return error;
}

}  // namespace

std::uint32_t ServiceHandle::queryStatus(ServiceStatus& status) const {
    const std::wstring key = serviceKey(_name);
    if (!Reg::keyExists(key)) return Error::DoesNotExist;
    status = ServiceStatus();
    status.serviceType = readDword(key, L"Type").value_or(0x10);
    // Without a readable record, the status keeps its defaults and the type from the registry.
    const auto record = Files::readStatus(_name);
    if (record) status = record->status;
    if (status.currentState != State::Stopped && !Files::supervisorAlive(_name)) {
        // The supervisor was killed: nothing runs the service any more.
        status.currentState = State::Stopped;
        // The type and the service-specific exit code stay as recorded; the fields that describe a
        // live process are cleared.
        status.controlsAccepted = 0;
        status.win32ExitCode = Error::ProcessAborted;
        status.checkPoint = 0;
        status.waitHint = 0;
        status.processId = 0;
    }
    return Error::Success;
}

std::uint32_t ServiceHandle::start() const {
    if (const std::uint32_t refused = refusedChange()) return refused;
    const std::wstring key = serviceKey(_name);
    if (!Reg::keyExists(key)) return Error::DoesNotExist;
    if (readDword(key, L"DeleteFlag").value_or(0) != 0) return Error::MarkedForDelete;
    if (readDword(key, L"Start").value_or(3) == static_cast<std::uint32_t>(StartType::Disabled)) {
        return Error::ServiceDisabled;
    }
    // The lock file lives in this folder, so the folder must exist before the lock is tried.
    if (!Files::ensureServicesDir()) return Error::AccessDenied;
    // Holding the lock is the right to launch: of two callers starting at once, one gets it and
    // the other goes to the branch below.
    UniqueFd lock(Files::tryAcquireLock(_name));
    if (lock.get() < 0) {
        // The lock failed although nobody holds it, so the lock file itself could not be opened or
        // locked.
        if (!Files::supervisorAlive(_name)) return Error::AccessDenied;
        // A supervisor lives: the service runs, or waits for its restart, which this brings on.
        Wire::Request request;
        request.op = Wire::Request::StartOp;
        Wire::Response response;
        return exchange(_name, request, response);
    }
    // The lock belongs to the open file, not to this process. When our descriptor closes on
    // return, the supervisor's inherited copy keeps it held; if no supervisor came up, closing
    // releases it.
    return launchSupervisor(_name, lock.get());
}

std::uint32_t ServiceHandle::control(std::uint32_t control, ServiceStatus* status) const {
    // Shutdown and session controls fall between the two ranges. A user-defined control of 200
    // passes, 256 does not.
    const bool sendable = (control >= Control::Stop && control <= Control::Interrogate) ||
                          (control >= 128 && control <= 255);
    if (!Reg::keyExists(serviceKey(_name))) return Error::DoesNotExist;
    if (const std::uint32_t refused = refusedChange()) {
        if (status) queryStatus(*status);
        return refused;
    }
    if (!sendable) {
        if (status) queryStatus(*status);
        return Error::InvalidParameter;
    }
    if (!Files::supervisorAlive(_name)) {
        if (status) queryStatus(*status);
        return Error::NotActive;
    }
    Wire::Request request;
    request.op = Wire::Request::ControlOp;
    request.control = control;
    Wire::Response response;
    const std::uint32_t error = exchange(_name, request, response);
    if (status) {
        // These three can come out of exchange with no answer received, which leaves response
        // unfilled, so the status is read from the registry and the status file.
        if (error == Error::RequestTimeout || error == Error::NotActive || error == Error::AccessDenied) {
            queryStatus(*status);
        } else {
            *status = Wire::fromResponse(response);
        }
    }
    return error;
}

}  // namespace VL::Platform::Service
