#pragma once
// Keelhold's side of the service control manager: create, delete, start and stop a service by
// name, wait for a state, read and change the start type, give a service restart-on-failure
// actions and protect the calling process. The service starter's setup options and the driver
// adapter (for the driver services) use it.
//
// Results: 0 on success; the negative codes below; or a Windows error where stated. None of
// the operations throws. Log lines go to the category GENERAL; console lines to standard
// output (UTF-8); every ERROR line also to standard error ("Error: " + the line + the system's
// text of its Windows error), since the setup options run as commands whose user may not be
// able to write the log. Every operation opens the manager for change, so a caller without the
// right (not root) gets -2 with 5 (access denied), or 5 from the stop.
#include <cstdint>
#include <string>

#include "Platform/Service/ServiceDatabase.h"

namespace VL::SysCfgUtil {

class ServiceSetup {
public:
    static constexpr int ManagerNotOpened = -2;
    static constexpr int ServiceNotOpened = -3;  // also: not created, not changed, not read
    static constexpr int DeleteFailed = -4;
    static constexpr int DeletePending = -5;     // DeleteService failed with 997
    static constexpr int StateNotReached = -8;
    static constexpr int NotStarted = -13;

    // Service states for the waits (the Windows numbers).
    static constexpr std::uint32_t Stopped = 1;
    static constexpr std::uint32_t Running = 4;

    // Own-process service, automatic start, LocalSystem, with the agent's display name,
    // description and three immediate restarts as failure actions. 0, -2, -3.
    static int scCreate(const std::wstring& commandLine, const std::wstring& serviceName);
    // 0, -2, -3, -4, -5.
    static int scDelete(const std::wstring& serviceName);
    // 0 when the service runs (also when it ran already); -2, -3, -13. Protects the calling
    // process in every case past the opening.
    static int scStart(const std::wstring& serviceName, int attempts, int waitMs, int statusChecks);
    // 0 when stopped; -8 when the stopped state did not come in time; otherwise the Windows
    // error of the stop request (1060 no such service, 1052 the service refuses the stop).
    static int scStopService(const std::wstring& serviceName, int statusChecks, int waitMs);
    // 0, a Windows error, or -8 after 20 pending answers 3000 ms apart.
    static int scStopServiceViaSCM(const std::wstring& serviceName);
    static bool scWaitForServiceStatus(std::uint32_t state, const std::wstring& serviceName, int statusChecks,
                                       int waitMs);
    static bool scWaitForServiceStatusH(std::uint32_t state, const VL::Platform::Service::ServiceHandle& service,
                                        int statusChecks, int waitMs);
    // The failure actions of scCreate on an open service; the Windows error, 0 on success.
    // (Linux has no shutdown privilege to enable first: the token step is not needed.)
    static std::uint32_t SetAutoRestart(const VL::Platform::Service::ServiceHandle& service);
    // Gives a service without failure actions those of scCreate; 0 also when it had some.
    // -2, -3, or the Windows error of the change.
    static int scSetAutoRestart(const std::wstring& serviceName);
    // 0, -2, -3.
    static int ChangeStartType(const std::wstring& serviceName, std::uint32_t startType);
    // 0 with the start type written, -2, -3.
    static int QueryStartType(const std::wstring& serviceName, std::uint32_t& startType);
    // Denies the calling process's own user access to it (Platform/Protection); the error,
    // 0 on success.
    static std::uint32_t SetProcessProtection();

    // The pause between status queries of scStopServiceViaSCM while the service is pending.
    static constexpr int PendingQueryWaitMs = 3000;
    static constexpr int PendingQueryLimit = 20;
};

}  // namespace VL::SysCfgUtil
