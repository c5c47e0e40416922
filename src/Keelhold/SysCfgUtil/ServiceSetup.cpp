/*
 * Carries out service setup commands against the service control manager and turns each outcome
 * into a return code, log lines and console text. Most operations take a service name, get a
 * handle from openForSetup, make one or two calls on it and map a failure to a code; creating and
 * the stop request open the manager themselves. Service call errors pass through remember(), which
 * keeps the last one per thread in lastError, where scStopService picks it up after a failed wait.
 * Starting and stopping both rely on scWaitForServiceStatusH, because an accepted request does not
 * yet mean that the state was reached.
 */
#include "Keelhold/SysCfgUtil/ServiceSetup.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "Platform/Format/Format.h"
#include "Platform/Protection/Protection.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::SysCfgUtil {

namespace Svc = VL::Platform::Service;
using VL::Enums::LogLevel;

namespace {

const wchar_t* const DisplayName = L"Corvane Velmora Agent Service";
const wchar_t* const Description = L"Agent provides application and device control capabilities.";

// The error of the last failed service call on this thread, as Windows keeps it.
thread_local std::uint32_t lastError = 0;

// Hands its argument back, so it can wrap a service call inside an expression. A success (0)
// leaves the earlier error in place.
std::uint32_t remember(std::uint32_t error) {
    if (error != 0) lastError = error;
    return error;
}

void console(const std::wstring& line) {
    const std::string text = VL::Platform::Text::toUtf8(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A failure line also goes to standard error: the setup options run as commands, and a user
// who may not write the log still learns why one failed. `error` (0: none) adds the system's
// text for that Windows error.
void toStandardError(const std::wstring& line, std::uint32_t error) {
    std::string text = "Error: " + VL::Platform::Text::toUtf8(line);
    // The system's text is looked up only for a non-zero error; when there is none for that
    // number, the line ends after the message.
    if (const char* meaning = error != 0 ? Svc::Error::text(error) : nullptr) text += std::string(": ") + meaning;
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Logged at ERROR in the category GENERAL and written to standard error (toStandardError).
#define SETUP_ERROR(error, ...)                                                                  \
    do {                                                                                         \
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, __VA_ARGS__);                              \
        toStandardError(VL::Platform::formatWideString(__VA_ARGS__), (error));                   \
    } while (0)

namespace {

void sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Shared by scCreate and scSetAutoRestart, so both give a service the same actions: three Restart
// entries, each with delay 0.
Svc::FailureActions restartThreeTimes() {
    Svc::FailureActions actions;
    actions.resetPeriodSeconds = 0;
    actions.command = std::wstring();  // cleared; the reboot message stays as it is
    actions.actions.assign(3, Svc::FailureAction{Svc::FailureAction::Type::Restart, 0});
    return actions;
}

// How the start-type lines name a start type.
const wchar_t* startTypeName(std::uint32_t startType) {
    static const wchar_t* const names[] = {L"boot start", L"system start", L"auto start", L"demand start", L"disabled"};
    // The number is unsigned, so one comparison covers the range: 2 gives "auto start", while 5
    // and above fall outside the table and give "other start".
    return startType < 5 ? names[startType] : L"other start";
}

// The operations word a failed open in one of two ways: "... failed (%d)" or "... failed, ErrorCode=%d".
enum class Wording { Parenthesis, ErrorCode };

// Opens the manager, then the service, logging a failure in the caller's wording and under the
// caller's name (and writing it to standard error); nothing, with `failure` set to
// ManagerNotOpened or ServiceNotOpened, when either does not open.
std::optional<Svc::ServiceHandle> openForSetup(const std::wstring& serviceName, Wording wording, int& failure,
                                               const VL::LoggerDetail::CallSite& caller) {
    const bool paren = wording == Wording::Parenthesis;
    // Logs and prints with one format. File and function come from the caller, so the log names
    // the operation that failed and not this helper.
    const auto report = [&](const wchar_t* format, std::uint32_t error) {
        Logger::instance().Log(LogLevel::ERROR, caller.file(), caller.function(), __LINE__, LogCategory::GENERAL,
                               format, remember(error));
        toStandardError(VL::Platform::formatWideString(format, error), error);
    };
    std::uint32_t error = 0;
    // The manager handle lives only until this function returns; the service handle handed out
    // outlasts it.
    const auto manager = Svc::Manager::open(error);
    if (!manager) {
        report(paren ? L"OpenSCManager failed (%d)" : L"OpenSCManager failed, ErrorCode=%d", error);
        failure = ServiceSetup::ManagerNotOpened;
        return std::nullopt;
    }
    auto service = manager->openService(serviceName, error);
    if (!service) {
        report(paren ? L"OpenService failed (%d)" : L"OpenService failed, ErrorCode=%d", error);
        failure = ServiceSetup::ServiceNotOpened;
    }
    // After a failed open this is the empty result, with `failure` already set. On success
    // `failure` is left untouched, so callers read it only when they got no service.
    return service;
}

}  // namespace

int ServiceSetup::scCreate(const std::wstring& commandLine, const std::wstring& serviceName) {
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    if (!manager) {
        // SETUP_ERROR expands its arguments once for the log and once for standard error, so
        // remember() can run twice here. That is harmless, as it stores the same number again; an
        // argument with another side effect would not be.
        SETUP_ERROR(error, L"OpenSCManager failed (%d)", remember(error));
        return ManagerNotOpened;
    }
    Svc::ServiceConfig config;
    config.type = Svc::ServiceType::OwnProcess;
    config.startType = Svc::StartType::Auto;
    config.errorControl = 1;
    config.imagePath = commandLine;
    config.displayName = DisplayName;
    const auto service = manager->createService(serviceName, config, error);
    if (!service) {
        SETUP_ERROR(error, L"CreateService failed (%d)", remember(error));
        return ServiceNotOpened;
    }
    // The service exists from here on, so the result stays 0 even if the description or the
    // failure actions cannot be set. SetAutoRestart logs its own failure.
    service->setDescription(Description);
    SetAutoRestart(*service);
    console(serviceName + L" has been created successfully.");
    return 0;
}

// A failure is logged at INFO and not written to standard error, since scCreate treats the restart
// actions as optional. The error is returned for callers that do care.
std::uint32_t ServiceSetup::SetAutoRestart(const Svc::ServiceHandle& service) {
    const std::uint32_t error = remember(service.setFailureActions(restartThreeTimes()));
    if (error != 0) {
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Configured auto-restart services failed, ErrorCode=%d", error);
    }
    return error;
}

// Reads the present actions first and writes only when the list is empty, so a configuration made
// by someone else survives: a service with a single action of its own keeps just that one.
int ServiceSetup::scSetAutoRestart(const std::wstring& serviceName) {
    int failure = 0;
    // Built in each operation and not in openForSetup, because __PRETTY_FUNCTION__ names the
    // function in which it is expanded.
    static const VL::LoggerDetail::CallSite site(__FILE__, __PRETTY_FUNCTION__);
    const auto service = openForSetup(serviceName, Wording::ErrorCode, failure, site);
    if (!service) return failure;
    std::uint32_t error = 0;
    Svc::FailureActions current;
    error = remember(service->queryFailureActions(current));
    if (error != 0) {
        SETUP_ERROR(error, L"QueryServiceConfig2 failed, ErrorCode=%d", error);
        return ServiceNotOpened;
    }
    if (current.actions.empty()) {
        error = remember(service->setFailureActions(restartThreeTimes()));
        if (error != 0) {
            SETUP_ERROR(error, L"Failed to change Service auto-restart configuration, ErrorCode=%d", error);
            // Here the Windows error itself is returned, a positive number, unlike the failed
            // query above, which gives -3.
            return static_cast<int>(error);
        }
    }
    return 0;
}

int ServiceSetup::scDelete(const std::wstring& serviceName) {
    int failure = 0;
    static const VL::LoggerDetail::CallSite site(__FILE__, __PRETTY_FUNCTION__);
    const auto service = openForSetup(serviceName, Wording::Parenthesis, failure, site);
    if (!service) return failure;
    std::uint32_t error = remember(service->remove());
    if (error == 0) {
        console(serviceName + L" has been deleted successfully.");
        return 0;
    }
    SETUP_ERROR(error, L"DeleteService failed (%d)", error);
    // The caller sees only two outcomes of a failed delete: 997 becomes -5 and every other error
    // -4. The Windows number itself goes to the log and standard error.
    return error == 997 ? DeletePending : DeleteFailed;
}

// Looks for a running service before it tries to start one. A stopped service fails that first
// wait at its first successful query, so the start follows without delay; one that is still
// starting gets the full wait before a start is attempted.
int ServiceSetup::scStart(const std::wstring& serviceName, int attempts, int waitMs, int statusChecks) {
    int failure = 0;
    static const VL::LoggerDetail::CallSite site(__FILE__, __PRETTY_FUNCTION__);
    const auto service = openForSetup(serviceName, Wording::Parenthesis, failure, site);
    if (!service) return failure;
    int result = NotStarted;
    if (scWaitForServiceStatusH(Running, *service, statusChecks, waitMs)) {
        result = 0;
    } else {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            // Only a refused start is repeated. Once a start is accepted, a single wait decides
            // the result and the loop ends, even if the service does not reach Running.
            if (remember(service->start()) == 0) {
                result = scWaitForServiceStatusH(Running, *service, statusChecks, waitMs) ? 0 : NotStarted;
                break;
            }
            // Pauses between attempts but not after the last one: with 3 attempts and waitMs 1000,
            // three refused starts sleep twice, 2000 ms in all.
            if (attempt + 1 < attempts) sleepMs(waitMs);
        }
    }
    // Runs after a failed start too. Its error is not used, so it cannot change the result of the
    // start.
    SetProcessProtection();
    if (result == 0) console(serviceName + L" has been started successfully.");
    return result;
}

// Works in two steps, each with its own handles: scStopServiceViaSCM sends the request, then the
// wait opens the service again by name. A failed second opening therefore also ends as
// StateNotReached.
int ServiceSetup::scStopService(const std::wstring& serviceName, int statusChecks, int waitMs) {
    int result = scStopServiceViaSCM(serviceName);
    if (result == 0) {
        if (!scWaitForServiceStatus(Stopped, serviceName, statusChecks, waitMs)) {
            result = StateNotReached;
            // The wait returns only true or false, so the number for this line is taken from
            // lastError.
            SETUP_ERROR(lastError, L"scWaitForServiceStatus failed (%d)", lastError);
        }
    } else if (result == static_cast<int>(Svc::Error::DoesNotExist)) {
        SETUP_ERROR(0, L"Service does not exists.");
    } else {
        // Only a positive result is a Windows error with a system text: 1052 is passed on as 1052,
        // while StateNotReached (-8) is passed as 0 and gets no text.
        SETUP_ERROR(result > 0 ? static_cast<std::uint32_t>(result) : 0, L"scStopService failed (%d)", result);
    }
    console(serviceName + L" has been called to stopp.  Error " + std::to_wstring(result));
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Stop service. Final returnCode=%d", result);
    return result;
}

// Does not use openForSetup, because it returns the raw Windows error of a failed opening instead
// of -2 or -3. Such a failure is not logged here; scStopService reports it.
int ServiceSetup::scStopServiceViaSCM(const std::wstring& serviceName) {
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    if (!manager) return static_cast<int>(remember(error));
    const auto service = manager->openService(serviceName, error);
    if (!service) return static_cast<int>(remember(error));
    for (int query = 0; query < PendingQueryLimit; ++query) {
        Svc::ServiceStatus status;
        error = remember(service->queryStatus(status));
        if (error != 0) {
            SETUP_ERROR(error, L"QueryServiceStatus failed (%d)", error);
            return static_cast<int>(error);
        }
        if (status.currentState == Svc::State::Running) {
            // The stop is sent only to a service seen as Running. A 0 from here means that the
            // request was accepted, not that the service has stopped, which is why scStopService
            // waits afterwards.
            return static_cast<int>(remember(service->control(Svc::Control::Stop, &status)));
        }
        if (status.currentState == Svc::State::Stopped) return 0;
        // Reached in any state other than Running and Stopped, such as a pending one. Twenty
        // rounds of 3000 ms make 60 seconds of sleep at most.
        sleepMs(PendingQueryWaitMs);
    }
    return StateNotReached;
}

bool ServiceSetup::scWaitForServiceStatus(std::uint32_t state, const std::wstring& serviceName, int statusChecks,
                                          int waitMs) {
    int failure = 0;
    static const VL::LoggerDetail::CallSite site(__FILE__, __PRETTY_FUNCTION__);
    const auto service = openForSetup(serviceName, Wording::Parenthesis, failure, site);
    // A service that cannot be opened looks to the caller like a state that was not reached;
    // openForSetup has already logged the difference.
    if (!service) return false;
    return scWaitForServiceStatusH(state, *service, statusChecks, waitMs);
}

// Polls up to statusChecks times. With 5 checks and waitMs 1000 there are five queries and four
// pauses, so about 4 seconds at most. With 0 checks nothing is queried and the wait fails.
bool ServiceSetup::scWaitForServiceStatusH(std::uint32_t state, const Svc::ServiceHandle& service, int statusChecks,
                                           int waitMs) {
    for (int check = 0; check < statusChecks; ++check) {
        Svc::ServiceStatus status;
        const std::uint32_t error = remember(service.queryStatus(status));
        if (error != 0) {
            // A failed query uses up one check but does not end the wait; the next round asks
            // again.
            SETUP_ERROR(error, L"QueryServiceStatusEx failed ErrorCode=%d, currentStatus=%d", error,
                        status.currentState);
        } else if (status.currentState == state) {
            // This test must stay ahead of the one for Stopped below, or a wait for Stopped would
            // return false on reaching its goal.
            return true;
        } else if (status.currentState == Svc::State::Stopped) {
            // When another state is wanted, Stopped ends the wait early and without an error line,
            // so scStart can go straight on to its start attempts.
            return false;
        }
        // No pause after the last check: nothing would read the state after it.
        if (check + 1 < statusChecks) sleepMs(waitMs);
    }
    SETUP_ERROR(0, L"Wait for service status=%d failed.", state);
    return false;
}

int ServiceSetup::ChangeStartType(const std::wstring& serviceName, std::uint32_t startType) {
    int failure = 0;
    static const VL::LoggerDetail::CallSite site(__FILE__, __PRETTY_FUNCTION__);
    const auto service = openForSetup(serviceName, Wording::ErrorCode, failure, site);
    if (!service) return failure;
    // The caller's number goes to the manager as it is, with no range check here. A refusal comes
    // back as an error and becomes -3.
    std::uint32_t error = remember(service->changeStartType(static_cast<Svc::StartType>(startType)));
    if (error != 0) {
        SETUP_ERROR(error, L"ChangeServiceConfig failed, ErrorCode=%d", error);
        return ServiceNotOpened;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Service %s is changed to %s, StartType=%d", serviceName,
           startTypeName(startType), startType);
    return 0;
}

int ServiceSetup::QueryStartType(const std::wstring& serviceName, std::uint32_t& startType) {
    int failure = 0;
    static const VL::LoggerDetail::CallSite site(__FILE__, __PRETTY_FUNCTION__);
    const auto service = openForSetup(serviceName, Wording::ErrorCode, failure, site);
    if (!service) return failure;
    std::uint32_t error = 0;
    Svc::ServiceConfig config;
    error = remember(service->queryConfig(config));
    if (error != 0) {
        SETUP_ERROR(error, L"QueryServiceConfig failed, ErrorCode=%d", error);
        return ServiceNotOpened;
    }
    // Written only after a successful query, so on failure the caller's variable keeps its old
    // value. The number has the same form that ChangeStartType takes, so a start type can be read
    // and later restored.
    startType = static_cast<std::uint32_t>(config.startType);
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Service %s is set to %s, StartType=%d", serviceName,
           startTypeName(startType), startType);
    return 0;
}

// The error is logged at INFO and returned, but not passed to remember(), so lastError keeps
// describing service calls only.
std::uint32_t ServiceSetup::SetProcessProtection() {
    const std::uint32_t error = VL::Platform::Protection::denyAccessToOwnUser();
    if (error != 0) {
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"[SECURITY] SetSecurityInfo failed!! ErrorCode=%d", error);
    }
    return error;
}

}  // namespace VL::SysCfgUtil
