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

#include "Platform/Text/Utf.h"
#include "Supervisor.h"

namespace {

bool number(const char* text, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 24 * 3600 * 1000L) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    VlSupervisor::Options options;
    if (const char* v = std::getenv("VL_SERVICE_QUICK_FAILURE_WAIT_MS"); v && *v) {
        number(v, options.quickFailureWaitMs);
    }
    if (const char* v = std::getenv("VL_SUPERVISOR_EXIT_DELAY_MS"); v && *v) number(v, options.exitDelayMs);
    bool ok = true;
    for (int i = 1; i < argc && ok; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--service" && hasValue) {
            options.service = VL::Platform::Text::fromUtf8(argv[++i]);
        } else if (arg == "--lock-fd" && hasValue) {
            ok = number(argv[++i], options.lockFd);
        } else if (arg == "--ready-fd" && hasValue) {
            ok = number(argv[++i], options.readyFd);
        } else if (arg == "--quick-failure-wait-ms" && hasValue) {
            ok = number(argv[++i], options.quickFailureWaitMs);
        } else if (arg == "--shutdown-wait-ms" && hasValue) {
            ok = number(argv[++i], options.shutdownWaitMs);
        } else {
            ok = false;
        }
    }
    if (!ok || options.service.empty()) {
        std::cerr << "usage: vlsupervisor --service NAME [--lock-fd N] [--ready-fd N] "
                     "[--quick-failure-wait-ms N] [--shutdown-wait-ms N]\n";
        return 2;
    }
    VlSupervisor::Supervisor supervisor(std::move(options));
    return supervisor.run();
}
