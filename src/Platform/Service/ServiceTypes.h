#pragma once
// The records and numbers of the service control manager stand-in, with their Windows values,
// shared by the controller side (ServiceDatabase.h), the service side (Dispatcher.h) and the
// supervisor program (tools/vlsupervisor).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform::Service {

// Windows error numbers the stand-in answers with (same numbers, same meaning).
namespace Error {
constexpr std::uint32_t Success = 0;
constexpr std::uint32_t FileNotFound = 2;               // the image could not be run
constexpr std::uint32_t AccessDenied = 5;
constexpr std::uint32_t InvalidParameter = 87;
constexpr std::uint32_t CallNotImplemented = 120;
constexpr std::uint32_t InvalidServiceControl = 1052;   // control not accepted by the service
constexpr std::uint32_t RequestTimeout = 1053;
constexpr std::uint32_t AlreadyRunning = 1056;
constexpr std::uint32_t ServiceDisabled = 1058;
constexpr std::uint32_t DoesNotExist = 1060;
constexpr std::uint32_t CannotAcceptControl = 1061;     // pending state
constexpr std::uint32_t NotActive = 1062;
constexpr std::uint32_t ControllerConnect = 1063;       // dispatcher outside the manager
constexpr std::uint32_t ProcessAborted = 1067;          // ended without reporting STOPPED
constexpr std::uint32_t MarkedForDelete = 1072;
constexpr std::uint32_t ServiceExists = 1073;

// The system's message for one of the numbers above (as Windows words it), for people reading
// a failure; nullptr for other numbers.
const char* text(std::uint32_t error);
}  // namespace Error

enum class ServiceType : std::uint32_t {
    KernelDriver = 0x1,
    FileSystemDriver = 0x2,
    OwnProcess = 0x10,
};

enum class StartType : std::uint32_t { Boot = 0, System = 1, Auto = 2, Demand = 3, Disabled = 4 };

namespace State {
constexpr std::uint32_t Stopped = 1;
constexpr std::uint32_t StartPending = 2;
constexpr std::uint32_t StopPending = 3;
constexpr std::uint32_t Running = 4;
constexpr std::uint32_t ContinuePending = 5;
constexpr std::uint32_t PausePending = 6;
constexpr std::uint32_t Paused = 7;
}  // namespace State

namespace Control {
constexpr std::uint32_t Stop = 1;
constexpr std::uint32_t Pause = 2;
constexpr std::uint32_t Continue = 3;
constexpr std::uint32_t Interrogate = 4;
constexpr std::uint32_t Shutdown = 5;
constexpr std::uint32_t SessionChange = 14;
constexpr std::uint32_t Preshutdown = 15;
}  // namespace Control

namespace Accept {
constexpr std::uint32_t Stop = 0x1;
constexpr std::uint32_t PauseContinue = 0x2;
constexpr std::uint32_t Shutdown = 0x4;
constexpr std::uint32_t SessionChange = 0x80;
constexpr std::uint32_t Preshutdown = 0x100;
}  // namespace Accept

// The accept bit a control needs; 0 for controls every running service takes (interrogate)
// or that no accept bit covers (user-defined controls 128-255 always reach the handler).
std::uint32_t acceptBitFor(std::uint32_t control);

struct ServiceStatus {
    std::uint32_t serviceType = 0x10;
    std::uint32_t currentState = State::Stopped;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    pid_t processId = 0;  // the service process (0 when none)

    bool operator==(const ServiceStatus&) const = default;
};

struct ServiceConfig {
    ServiceType type = ServiceType::OwnProcess;
    StartType startType = StartType::Demand;
    std::uint32_t errorControl = 1;  // normal
    std::wstring imagePath;          // a command line: "program" args...
    std::wstring displayName;
    std::wstring description;
};

struct FailureAction {
    enum class Type : std::uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };
    Type type = Type::None;
    std::uint32_t delayMs = 0;

    bool operator==(const FailureAction&) const = default;
};

// As Windows keeps them: nullopt texts mean "unchanged" when setting; an empty command
// clears the stored one.
struct FailureActions {
    std::uint32_t resetPeriodSeconds = 0;
    std::optional<std::wstring> rebootMessage;
    std::optional<std::wstring> command;
    std::vector<FailureAction> actions;
};

}  // namespace VL::Platform::Service
