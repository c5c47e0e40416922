#pragma once
// The service starter ("--mode SVC"): the setup options create ("c"), delete ("d"), start
// ("s") or stop ("k") the service "Keelhold" and end with the setup's result; "sc" runs the
// program as that service under the service manager (the run-time below) and returns when
// the service has stopped.
//
// The run-time: the service reports START_PENDING, then RUNNING accepting only the shutdown
// and session-change controls (a stop is refused by the manager); on SHUTDOWN (also the
// process's own SIGTERM) it reports STOP_PENDING at once and every 15 s until the worker has
// stopped the Core, then STOPPED. A Core that ends by itself (a stop through the command pipe,
// a start-up failure) goes from RUNNING to STOPPED. A start-up failure is reported as the
// Windows exit code 1066 with the Core's result as the service-specific code, so the failure
// actions restart the service, and the process exits nonzero.
#include <cstdint>
#include <string>
#include <vector>

#include "Keelhold/Starter/Starter.h"

namespace VL::Starter {

class ServiceStarter : public Starter {
public:
    static constexpr const wchar_t* ServiceName = L"Keelhold";
    // ERROR_SERVICE_SPECIFIC_ERROR: the service-specific code says more.
    static constexpr std::uint32_t ServiceSpecificError = 1066;

    ServiceStarter();
    int start() override;
    int stop() override;
    // True (options kept) when any of "c", "d", "s", "k", "sc" is given.
    bool takeOptions(boost::program_options::variables_map options) override;
    // True when any of "c", "d", "s", "k", "sc" is given.
    static bool hasAction(const boost::program_options::variables_map& options);

    // The service's command line for "c": the quoted path and the level (DEBUG when "l" is
    // absent or names no level). Empty when the path holds a '"' other than one pair around it.
    static std::string serviceCommandLine(const std::string& path, const std::string* level);

    // The run-time. runDispatcher returns the process exit code: 0 after a shutdown or a pipe
    // stop, 1 after a Core failure or when no service manager started us.
    static int runDispatcher();
    static void serviceMain(const std::vector<std::wstring>& args);
    static std::uint32_t controlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData);
    static int stopPendingReporter();
    static void serviceWorker();
    // "<function> failed with <error>" to the system log (source "Keelhold") and the log.
    static void reportEventLog(const std::wstring& function, std::uint32_t error);
};

}  // namespace VL::Starter
