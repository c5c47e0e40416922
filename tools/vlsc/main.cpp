// vlsc: creates, queries, configures, starts and deletes services of the service-control
// stand-in, as an install step or an administrator would (vlsc --help).
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFiles.h"
#include "Platform/Text/Utf.h"

namespace {

namespace Svc = VL::Platform::Service;
using VL::Platform::Text::fromUtf8;

const char* const kUsage =
    "usage: vlsc create NAME --type kernel|own --start system|auto|demand --image COMMAND [--display TEXT]\n"
    "       vlsc query NAME\n"
    "       vlsc qfailure NAME\n"
    "       vlsc failure NAME [--reset SECONDS] --actions ACTIONS\n"
    "       vlsc config NAME --start system|auto|demand|disabled\n"
    "       vlsc start NAME\n"
    "       vlsc delete NAME\n"
    "\n"
    "query prints STATE (STOPPED, START_PENDING, STOP_PENDING, RUNNING, ...), PID (the service\n"
    "process, 0 when none), SUPERVISOR (its supervisor's pid, 0 when none) and EXIT (the Windows\n"
    "and the service-specific exit code), one per line. qfailure prints RESET (seconds without a\n"
    "failure after which the count starts again, 0 never) and ACTIONS, the failure actions as\n"
    "failure takes them: TYPE/DELAY_MS pairs joined by \"/\", TYPE restart or none, for example\n"
    "restart/0/restart/0/restart/0 (empty: none). failure sets them in the same form. config\n"
    "changes the start type, start starts a stopped service (or one waiting for its restart).\n"
    "Anyone may query; the other commands need root (or the owner of the registry folder), else\n"
    "they fail with Windows error 5.\n"
    "Exit status: 0 success, 1 the service does not exist, 2 bad command line, 3 other failure\n"
    "(the Windows error is printed).\n";

// Returns the exit status for a bad command line, so a caller can report and leave in one
// statement.
int usage(const std::string& why)
{
    std::cerr << "vlsc: " << why << "\n" << kUsage;
    return 2;
}

// Prints the error number, with its meaning where Error::text knows one, and returns the exit
// status: 1 only when the service does not exist, 3 for every other error.
int failed(const char* what, std::uint32_t error)
{
    const char* meaning = Svc::Error::text(error);
    std::cerr << "vlsc: " << what << " failed with Windows error " << error << (meaning ? std::string(": ") + meaning : "")
              << "\n";
    return error == Svc::Error::DoesNotExist ? 1 : 3;
}

// A 32-bit decimal number, digits only.
std::optional<std::uint32_t> parseWord(const std::string& text)
{
    // The limit of ten digits keeps stoull from throwing: the largest such number, 9999999999,
    // fits in 64 bits. The range check below then accepts 4294967295 and refuses 4294967296.
    // Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(text);
    if (value > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// A state without a case here is printed as OTHER, so the STATE line always carries a word.
const char* stateName(std::uint32_t state)
{
    switch (state) {
    case Svc::State::Stopped: return "STOPPED";
    case Svc::State::StartPending: return "START_PENDING";
    case Svc::State::StopPending: return "STOP_PENDING";
    case Svc::State::Running: return "RUNNING";
    default: return "OTHER";
    }
}

// create passes false and config passes true for disabledToo, so a service can be set to disabled
// but not created that way.
std::optional<Svc::StartType> startTypeNamed(const std::string& value, bool disabledToo)
{
    if (value == "system") return Svc::StartType::System;
    if (value == "auto") return Svc::StartType::Auto;
    if (value == "demand") return Svc::StartType::Demand;
    if (disabledToo && value == "disabled") return Svc::StartType::Disabled;
    return std::nullopt;
}

// "restart/0/none/60000": type and delay pairs; nullopt for anything else.
std::optional<std::vector<Svc::FailureAction>> parseActions(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Splits at each "/", and the piece behind the last one is added after the loop.
    // "restart/0/none/60000" gives four parts and so two actions; "restart/0/" gives three, the
    // last one empty, and is refused as an odd number.
    for (std::size_t slash; (slash = text.find('/', at)) != std::string::npos; at = slash + 1) {
        parts.push_back(text.substr(at, slash - at));
    }
    parts.push_back(text.substr(at));
    if (parts.size() % 2 != 0) return std::nullopt;
    std::vector<Svc::FailureAction> actions;
    for (std::size_t i = 0; i < parts.size(); i += 2) {
        // For "none" the type stays as FailureAction initialises it; only "restart" sets it.
        Svc::FailureAction action;
        if (parts[i] == "restart") {
            action.type = Svc::FailureAction::Type::Restart;
        } else if (parts[i] != "none") {
            return std::nullopt;
        }
        const auto delay = parseWord(parts[i + 1]);
        // One bad pair refuses the whole text, so a shortened list is not returned.
        if (!delay) return std::nullopt;
        action.delayMs = *delay;
        actions.push_back(action);
    }
    return actions;
}

// The reverse of parseActions: a restart after 0 ms followed by none after 60000 ms gives
// "restart/0/none/60000". Every type other than Restart is written as "none".
std::string actionsText(const std::vector<Svc::FailureAction>& actions)
{
    std::string text;
    for (const auto& action : actions) {
        if (!text.empty()) text += "/";
        text += action.type == Svc::FailureAction::Type::Restart ? "restart" : "none";
        text += "/" + std::to_string(action.delayMs);
    }
    return text;
}

// An open service for change (or for query); nullopt after the failure was printed.
std::optional<Svc::ServiceHandle> openService(const std::wstring& name, Svc::Access access, int& result)
{
    // One error variable serves both steps: if the manager cannot be opened, openService is
    // skipped and the manager's error is the one reported. The manager is local, so the handle
    // returned outlives it.
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error, access);
    auto service = manager ? manager->openService(name, error) : std::nullopt;
    // result is written only on failure; a caller reads it only when it got no service.
    if (!service) result = failed("open", error);
    return service;
}

// Collects all options into config before the manager is opened, so a bad command line changes
// nothing.
int create(const std::wstring& name, const std::vector<std::string>& options)
{
    Svc::ServiceConfig config;
    bool haveType = false, haveStart = false;
    // Options are read in pairs of name and value. An option given twice takes the later value.
    for (std::size_t i = 0; i < options.size(); i += 2) {
        if (i + 1 >= options.size()) return usage(options[i] + " needs a value");
        const std::string& option = options[i];
        const std::string& value = options[i + 1];
        // The value is tested together with the name, so a known option with a bad value, such as
        // "--type other", falls through to the last branch, whose message therefore names both.
        if (option == "--type" && (value == "kernel" || value == "own")) {
            config.type = value == "kernel" ? Svc::ServiceType::KernelDriver : Svc::ServiceType::OwnProcess;
            haveType = true;
        } else if (option == "--start" && startTypeNamed(value, false)) {
            config.startType = *startTypeNamed(value, false);
            haveStart = true;
        } else if (option == "--image") {
            config.imagePath = fromUtf8(value);
        } else if (option == "--display") {
            config.displayName = fromUtf8(value);
        } else {
            return usage("unknown option or value: " + option + " " + value);
        }
    }
    // --image needs no flag of its own: an option left out and an empty command both leave
    // imagePath empty.
    if (!haveType || !haveStart || config.imagePath.empty()) return usage("create needs --type, --start and --image");
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    // The manager is tested first, so error comes from whichever step failed.
    if (!manager || !manager->createService(name, config, error)) return failed("create", error);
    return 0;
}

// Joins two sources: the state, process and exit codes come from the service handle, the
// supervisor's pid from the service's status record.
int query(const std::wstring& name)
{
    int result = 0;
    // Anyone may query, as on Windows; every change needs root.
    const auto service = openService(name, Svc::Access::Query, result);
    if (!service) return result;
    Svc::ServiceStatus status;
    // This result is a Windows error, 0 for success, and hides the exit status of the same name
    // outside the condition.
    if (const std::uint32_t result = service->queryStatus(status); result != 0) return failed("query", result);
    // The record may be absent, and its pid may belong to a supervisor that has ended; in both
    // cases the SUPERVISOR line shows 0.
    const auto record = Svc::Files::readStatus(name);
    std::cout << "STATE " << stateName(status.currentState) << "\nPID " << status.processId << "\nSUPERVISOR "
              << (record && Svc::Files::supervisorAlive(name) ? record->supervisorPid : 0) << "\nEXIT "
              << status.win32ExitCode << " " << status.serviceSpecificExitCode << "\n";
    return 0;
}

int queryFailure(const std::wstring& name)
{
    int result = 0;
    const auto service = openService(name, Svc::Access::Query, result);
    if (!service) return result;
    Svc::FailureActions actions;
    if (const std::uint32_t error = service->queryFailureActions(actions); error != 0) return failed("qfailure", error);
    const std::string text = actionsText(actions.actions);
    // The space belongs to the text, so without any actions the line is just "ACTIONS", with no
    // trailing blank.
    std::cout << "RESET " << actions.resetPeriodSeconds << "\nACTIONS" << (text.empty() ? "" : " " + text) << "\n";
    return 0;
}

// Fills a new FailureActions instead of starting from the service's present one, so leaving out
// --reset sends that type's initial period and does not keep the period set earlier.
int failure(const std::wstring& name, const std::vector<std::string>& options)
{
    Svc::FailureActions actions;
    bool haveActions = false;
    for (std::size_t i = 0; i < options.size(); i += 2) {
        if (i + 1 >= options.size()) return usage(options[i] + " needs a value");
        const std::string& option = options[i];
        const std::string& value = options[i + 1];
        // The condition has parsed the value already, so the second parse of the same text is sure
        // to hold a number; the same goes for the actions below.
        if (option == "--reset" && parseWord(value)) {
            actions.resetPeriodSeconds = *parseWord(value);
        } else if (option == "--actions" && parseActions(value)) {
            actions.actions = *parseActions(value);
            haveActions = true;
        } else {
            return usage("unknown option or value: " + option + " " + value);
        }
    }
    if (!haveActions) return usage("failure needs --actions");
    int result = 0;
    // Opened only after the options are accepted, so a bad command line is reported as such even
    // to a user without the right to make changes.
    const auto service = openService(name, Svc::Access::Change, result);
    if (!service) return result;
    if (const std::uint32_t error = service->setFailureActions(actions); error != 0) return failed("failure", error);
    return 0;
}

int config(const std::wstring& name, const std::vector<std::string>& options)
{
    // The size is tested first because the other two tests index the options. Only the start type
    // can be changed, so exactly one pair is accepted.
    if (options.size() != 2 || options[0] != "--start" || !startTypeNamed(options[1], true)) {
        return usage("config needs --start system|auto|demand|disabled");
    }
    int result = 0;
    const auto service = openService(name, Svc::Access::Change, result);
    if (!service) return result;
    if (const std::uint32_t error = service->changeStartType(*startTypeNamed(options[1], true)); error != 0) {
        return failed("config", error);
    }
    return 0;
}

int start(const std::wstring& name)
{
    int result = 0;
    const auto service = openService(name, Svc::Access::Change, result);
    if (!service) return result;
    if (const std::uint32_t error = service->start(); error != 0) return failed("start", error);
    return 0;
}

// Carries out the "delete" command; delete is a C++ keyword and cannot name a function.
int remove(const std::wstring& name)
{
    int result = 0;
    const auto service = openService(name, Svc::Access::Change, result);
    if (!service) return result;
    if (const std::uint32_t error = service->remove(); error != 0) return failed("delete", error);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Checked before the number of arguments, since help needs no service name.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() < 2) return usage("a command and a service name are needed");
    const std::wstring name = fromUtf8(args[1]);
    // The size check above ensures that begin() + 2 does not pass the end.
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    // These three take options and check them themselves; the commands after them take only a
    // name, so the one test below serves them all. An unknown command with further arguments is
    // therefore reported as having too many.
    if (args[0] == "create") return create(name, rest);
    if (args[0] == "failure") return failure(name, rest);
    if (args[0] == "config") return config(name, rest);
    if (!rest.empty()) return usage("too many arguments");
    if (args[0] == "query") return query(name);
    if (args[0] == "qfailure") return queryFailure(name);
    if (args[0] == "start") return start(name);
    if (args[0] == "delete") return remove(name);
    return usage("unknown command " + args[0]);
}
