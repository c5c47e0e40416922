// vlsc: creates, queries and deletes services of the service-control stand-in, as an install
// step or an administrator would (vlsc --help).
#include <cstdint>
#include <iostream>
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
    "       vlsc delete NAME\n"
    "\n"
    "query prints STATE (STOPPED, START_PENDING, STOP_PENDING, RUNNING, ...), PID (the service\n"
    "process, 0 when none), SUPERVISOR (its supervisor's pid, 0 when none) and EXIT (the Windows\n"
    "and the service-specific exit code), one per line. Anyone may query; create and delete need\n"
    "root (or the owner of the registry folder), else they fail with Windows error 5.\n"
    "Exit status: 0 success, 1 the service does not exist, 2 bad command line, 3 other failure\n"
    "(the Windows error is printed).\n";

int usage(const std::string& why)
{
    std::cerr << "vlsc: " << why << "\n" << kUsage;
    return 2;
}

int failed(const char* what, std::uint32_t error)
{
    const char* meaning = Svc::Error::text(error);
    std::cerr << "vlsc: " << what << " failed with Windows error " << error << (meaning ? std::string(": ") + meaning : "")
              << "\n";
    return error == Svc::Error::DoesNotExist ? 1 : 3;
}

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

int create(const std::wstring& name, const std::vector<std::string>& options)
{
    Svc::ServiceConfig config;
    bool haveType = false, haveStart = false;
    for (std::size_t i = 0; i < options.size(); i += 2) {
        if (i + 1 >= options.size()) return usage(options[i] + " needs a value");
        const std::string& option = options[i];
        const std::string& value = options[i + 1];
        if (option == "--type" && (value == "kernel" || value == "own")) {
            config.type = value == "kernel" ? Svc::ServiceType::KernelDriver : Svc::ServiceType::OwnProcess;
            haveType = true;
        } else if (option == "--start" && (value == "system" || value == "auto" || value == "demand")) {
            config.startType = value == "system" ? Svc::StartType::System
                               : value == "auto" ? Svc::StartType::Auto
                                                 : Svc::StartType::Demand;
            haveStart = true;
        } else if (option == "--image") {
            config.imagePath = fromUtf8(value);
        } else if (option == "--display") {
            config.displayName = fromUtf8(value);
        } else {
            return usage("unknown option or value: " + option + " " + value);
        }
    }
    if (!haveType || !haveStart || config.imagePath.empty()) return usage("create needs --type, --start and --image");
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    if (!manager || !manager->createService(name, config, error)) return failed("create", error);
    return 0;
}

int query(const std::wstring& name)
{
    std::uint32_t error = 0;
    // Anyone may query, as on Windows; only create and delete need root.
    const auto manager = Svc::Manager::open(error, Svc::Access::Query);
    const auto service = manager ? manager->openService(name, error) : std::nullopt;
    if (!service) return failed("open", error);
    Svc::ServiceStatus status;
    if (const std::uint32_t result = service->queryStatus(status); result != 0) return failed("query", result);
    const auto record = Svc::Files::readStatus(name);
    std::cout << "STATE " << stateName(status.currentState) << "\nPID " << status.processId << "\nSUPERVISOR "
              << (record && Svc::Files::supervisorAlive(name) ? record->supervisorPid : 0) << "\nEXIT "
              << status.win32ExitCode << " " << status.serviceSpecificExitCode << "\n";
    return 0;
}

int remove(const std::wstring& name)
{
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    const auto service = manager ? manager->openService(name, error) : std::nullopt;
    if (!service) return failed("open", error);
    if (const std::uint32_t result = service->remove(); result != 0) return failed("delete", result);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() < 2) return usage("a command and a service name are needed");
    const std::wstring name = fromUtf8(args[1]);
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    if (args[0] == "create") return create(name, rest);
    if (!rest.empty()) return usage("too many arguments");
    if (args[0] == "query") return query(name);
    if (args[0] == "delete") return remove(name);
    return usage("unknown command " + args[0]);
}
