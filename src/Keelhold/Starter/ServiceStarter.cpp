/*
 * Turns the kept options into one service action. start() tests c, d, s, k and sc in that order
 * and acts on the first one present, so a second action on the same line is ignored. The setup
 * actions end in ServiceSetup, while sc enters runDispatcher() and stays there until the service
 * ends. takeOptions() has to succeed first, because start() reads only what it kept. The command
 * line built for c contains --sc, so the registered program later comes back through that last
 * branch.
 */
#include "Keelhold/Starter/ServiceStarter.h"

#include <iostream>

#include "Keelhold/Core/Core.h"
#include "Keelhold/SysCfgUtil/ServiceSetup.h"
#include "Platform/Console/TerminationSignals.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/Service/ServiceDatabase.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::Starter {

using VL::Enums::LogLevel;
using Setup = VL::SysCfgUtil::ServiceSetup;
namespace Svc = VL::Platform::Service;

ServiceStarter::ServiceStarter()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"ServiceStarter object created");
}

// Static because Starter::validateArguments() asks the same question before a starter exists.
bool ServiceStarter::hasAction(const boost::program_options::variables_map& options)
{
    for (const char* name : {"c", "d", "s", "k", "sc"}) {
        if (options.count(name)) return true;
    }
    return false;
}

bool ServiceStarter::takeOptions(boost::program_options::variables_map options)
{
    if (!hasAction(options)) return false;
    _options = std::move(options);
    return true;
}

std::string ServiceStarter::serviceCommandLine(const std::string& path, const std::string* level)
{
    std::string quoted;
    // The size test comes first because front() and back() need a non-empty string. The search
    // from index 1 must hit the last character: in "ab" with its quotes it finds 3, which is size
    // 4 less 1, while a quote further inside is found earlier and fails the test.
    const bool onePair = path.size() >= 2 && path.front() == '"' && path.back() == '"' &&
                         path.find('"', 1) == path.size() - 1;
    if (onePair) {
        quoted = path;
    } else if (path.find('"') != std::string::npos) {
        // A quote inside the path would let the rest of it become options of the service.
        return std::string();
    } else {
        quoted = "\"" + path + "\"";
    }
    std::string levelText = "DEBUG";
    if (level) {
        // Only one of these four words is ever copied, so the text of --l cannot add options to
        // the service's command line. The comparison is case-sensitive: "info" gives DEBUG and a
        // warning, a null pointer gives DEBUG silently.
        if (*level == "DEBUG" || *level == "INFO" || *level == "WARN" || *level == "ERROR") {
            levelText = *level;
        } else {
            VL_LOG(LogLevel::WARN, LogCategory::GENERAL,
                   L"The log level \"%S\" is not DEBUG, INFO, WARN or ERROR; the service gets DEBUG.",
                   level->c_str());
        }
    }
    return quoted + " --mode SVC --sc --l " + levelText;
}

int ServiceStarter::start()
{
    const std::wstring name = ServiceName;
    // A setup run may be ended by a signal as any command can; only the service and the
    // console take them as requests.
    if (!_options.count("sc")) VL::Platform::Console::unblockTerminationSignals();
    if (_options.count("c")) {
        // The copy must outlive the call below, which gets its address. A null pointer keeps "not
        // given" apart from a given text.
        const std::string level = _options.count("l") ? _options["l"].as<std::string>() : std::string();
        const std::string commandLine =
            serviceCommandLine(_options["c"].as<std::string>(), _options.count("l") ? &level : nullptr);
        // Empty can only mean a refused path, since an accepted one always carries the fixed
        // options.
        if (commandLine.empty()) {
            std::cerr << "Error: the path of the service program may not contain '\"'." << std::endl;
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The path of the service program may not contain '\"'.");
            return 1;
        }
        // The path is the file system's UTF-8 (a byte-wise widening would name another file).
        const std::wstring wideCommandLine = fromUtf8(commandLine);
        // A service whose program Linux cannot run would fail every start: refused here, in words.
        if (!Svc::programPathFits(VL::Platform::splitCommandLine(wideCommandLine).front())) {
            std::cerr << "Error: the path of the service program is longer than a program path may be ("
                      << Svc::MaxProgramPathBytes << " bytes, " << Svc::MaxPathPartBytes << " bytes a part)."
                      << std::endl;
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                   L"The path of the service program is longer than %d bytes or has a part longer than %d bytes.",
                   Svc::MaxProgramPathBytes, Svc::MaxPathPartBytes);
            return 1;
        }
        VL_LOG_PLAIN(LogLevel::INFO, L"Create service: %s", wideCommandLine);
        return Setup::scCreate(wideCommandLine, name);
    }
    if (_options.count("d")) {
        VL_LOG_PLAIN(LogLevel::INFO, L"Delete service: %s", name);
        return Setup::scDelete(name);
    }
    if (_options.count("s")) {
        VL_LOG_PLAIN(LogLevel::INFO, L"Start service: %s", name);
        return Setup::scStart(name, 5, 3000, 3);
    }
    if (_options.count("k")) {
        VL_LOG_PLAIN(LogLevel::INFO, L"Stop service: %s", name);
        return Setup::scStopService(name, 30, 10000);
    }
    if (_options.count("sc")) {
        VL_LOG_PLAIN(LogLevel::INFO, L"Service manager starts service: %s", name);
        // Has to precede runDispatcher(), which does not return while the service runs.
        Setup::scSetAutoRestart(name);
        return runDispatcher();
    }
    // Reached only when start() runs without options that takeOptions() accepted.
    VL_LOG_PLAIN(LogLevel::ERROR, L"Dev error: settings were not validated");
    return -1;
}

int ServiceStarter::stop()
{
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Stopping the service was requested.");
    // serviceWorker() gets here after a stop request and also after the Core has ended by itself,
    // so shutdown() must cope with both.
    return VL::Core::Core::getInstance().shutdown();
}

}  // namespace VL::Starter
