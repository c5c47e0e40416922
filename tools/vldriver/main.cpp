// vldriver: the stand-in for the kernel driver VlDriver (options and commands: --help).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "DriverLog.h"
#include "DriverServer.h"
#include "Platform/Process/DescriptorLimit.h"
#include "Usage.h"

int main(int argc, char** argv) {
    VlDriver::DriverOptions options;
    std::string logPath;
    std::uint64_t logMaxBytes = VlDriver::DefaultLogMaxBytes;
    const auto refuse = [](const std::string& why) {
        VlDriver::DriverLog::error(why + "; try 'vldriver --help'");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::cout << VlDriver::usageText();
            return 0;
        } else if (arg == "--socket" && hasValue) {
            options.socketPath = argv[++i];
        } else if (arg == "--control" && hasValue) {
            options.controlPath = argv[++i];
        } else if (arg == "--stdin") {
            options.scriptOnStdin = true;
        } else if (arg == "--watch" && hasValue) {
            options.watchFolders.push_back(argv[++i]);
        } else if (arg == "--allow-all") {
            options.allowAll = true;
        } else if (arg == "--no-hold") {
            options.holdNothing = true;
        } else if (arg == "--log" && hasValue) {
            logPath = argv[++i];
            if (logPath.empty() || logPath[0] != '/') return refuse("--log needs an absolute path, not \"" + logPath + "\"");
        } else if (arg == "--log-max-bytes" && hasValue) {
            const std::string value = argv[++i];
            if (!VlDriver::parseByteCount(value, logMaxBytes)) {
                return refuse("--log-max-bytes needs a whole number of bytes from 4096 on, not \"" + value + "\"");
            }
        } else if (arg == "--deadline-ms" && hasValue) {
            const std::string value = argv[++i];
            if (!VlDriver::parseMilliseconds(value, options.deadlineMs)) {
                return refuse("--deadline-ms needs a positive whole number of milliseconds, not \"" +
                              value + "\"");
            }
        } else if (arg == "--namespaces-per-user" && hasValue) {
            const std::string value = argv[++i];
            int count = 0;
            if (!VlDriver::parseCount(value, count)) {
                return refuse("--namespaces-per-user needs a positive whole number, not \"" + value + "\"");
            }
            options.namespacesPerUser = static_cast<std::size_t>(count);
        } else if (!hasValue && (arg == "--socket" || arg == "--control" || arg == "--watch" || arg == "--deadline-ms" ||
                                 arg == "--log" || arg == "--log-max-bytes" || arg == "--namespaces-per-user")) {
            return refuse(arg + " needs a value");
        } else {
            return refuse("unknown option \"" + arg + "\"");
        }
    }
    if (options.holdNothing && (!options.watchFolders.empty() || options.allowAll)) {
        return refuse("--no-hold holds nothing: it goes with neither --watch nor --allow-all");
    }
    if (options.scriptOnStdin) {
        // A scripted driver belongs to its test: should the test die, so does the driver, and
        // with it every mark it holds (a driver left behind would hold the machine).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == 1) return 1;
    }
    if (!logPath.empty()) {
        std::string error;
        // Without its file the driver still holds the machine: the warning goes where it can.
        if (!VlDriver::DriverLog::toFile(logPath, logMaxBytes, error)) VlDriver::DriverLog::warn(error);
    }
    // Every held start holds a descriptor until its verdict: as many as this process may have.
    VL::Platform::raiseDescriptorLimit();
    VlDriver::DriverServer server(std::move(options));
    std::string error;
    if (!server.start(error)) {
        VlDriver::DriverLog::error(error);
        return 1;
    }
    return server.run();
}
