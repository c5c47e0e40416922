// vlsupervisor: runs one service for the service control manager stand-in.
//   vlsupervisor --service NAME [--lock-fd N] [--ready-fd N] [--quick-failure-wait-ms N]
//                [--shutdown-wait-ms N]
// --lock-fd / --ready-fd   given by the start call: the held life lock, and where the start
//                          result goes (one 32-bit Windows error)
// --quick-failure-wait-ms  the least wait before restarting a service that failed within
//                          10 s of its start (default $VL_SERVICE_QUICK_FAILURE_WAIT_MS, else
//                          10000)
// --shutdown-wait-ms       how long a SHUTDOWN (SIGTERM) or a driver's STOP may take before
//                          SIGKILL (default 20000)
// $VL_SUPERVISOR_EXIT_DELAY_MS  tests only: a pause at the supervisor's end, after its socket
//                          is gone and before its life lock is released
#include <cstdlib>
#include <iostream>
#include <string>

#include "Platform/Console/UsageError.h"
#include "Platform/Text/Utf.h"
#include "Supervisor.h"

namespace {

const char* const kUsage =
    "usage: vlsupervisor --service NAME [--lock-fd N] [--ready-fd N] [--quick-failure-wait-ms N]\n"
    "                    [--shutdown-wait-ms N]\n"
    "Runs the service NAME of the service-control stand-in until it stops; the service manager\n"
    "(vlsc start) starts it, not a user. Exit status: 0 after the service stopped, 1 when it could\n"
    "not be run (the reason on standard error), 2 bad command line.\n";

constexpr const char* kProgram = "vlsupervisor";

bool number(const char* text, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 24 * 3600 * 1000L) return false;
    out = static_cast<int>(v);
    return true;
}

int usageError(const std::string& what) {
    VL::Platform::Console::tellUsageError(std::cerr, kProgram, what);
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using VL::Platform::Console::badValue;
    if (VL::Platform::Console::asksForHelp(argc, argv)) {
        std::cout << kUsage;
        return 0;
    }
    VlSupervisor::Options options;
    if (const char* v = std::getenv("VL_SERVICE_QUICK_FAILURE_WAIT_MS"); v && *v) {
        number(v, options.quickFailureWaitMs);
    }
    if (const char* v = std::getenv("VL_SUPERVISOR_EXIT_DELAY_MS"); v && *v) number(v, options.exitDelayMs);
    const struct {
        const char* name;
        int* value;
    } numbers[] = {{"--lock-fd", &options.lockFd},
                   {"--ready-fd", &options.readyFd},
                   {"--quick-failure-wait-ms", &options.quickFailureWaitMs},
                   {"--shutdown-wait-ms", &options.shutdownWaitMs}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        bool known = arg == "--service";
        for (const auto& n : numbers) known = known || arg == n.name;
        if (!known) return usageError("unknown option '" + arg + "'");
        if (!hasValue) return usageError("the option '" + arg + "' needs a value");
        const char* value = argv[++i];
        if (arg == "--service") {
            options.service = VL::Platform::Text::fromUtf8(value);
            continue;
        }
        for (const auto& n : numbers) {
            if (arg == n.name && !number(value, *n.value))
                return usageError(badValue(arg, "a whole number from 0 to 86400000", value));
        }
    }
    if (options.service.empty()) return usageError("the option '--service NAME' is required");
    VlSupervisor::Supervisor supervisor(std::move(options));
    return supervisor.run();
}
