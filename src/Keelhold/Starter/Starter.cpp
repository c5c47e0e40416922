/*
 * Leads from the raw command line to a running starter. main() lets validateArguments() parse and
 * check the line, set up the log and create the starter, then calls start() on that same object
 * through the getStarter() without a type. The starter and its type live in two function-local
 * statics that have no lock, so they must be settled before other threads ask for them. Both
 * starters run coreRun() in a background task and take its result from the future.
 */
#include "Keelhold/Starter/Starter.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "Keelhold/Core/Core.h"
#include "Keelhold/Core/ServiceGlobals.h"
#include "Keelhold/Starter/CmdStarter.h"
#include "Keelhold/Starter/ServiceStarter.h"
#include "Keelhold/Starter/StarterOptions.h"
#include "Platform/Console/UsageError.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/InstallFolder.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::Starter {

using VL::Enums::LogLevel;
namespace po = boost::program_options;

namespace {

// Written once, on the main thread, before any other thread exists.
StarterType& storedType()
{
    // NONE means that no starter has been created yet.
    static StarterType type = NONE;
    return type;
}

std::shared_ptr<Starter>& storedStarter()
{
    // This reference keeps the starter alive for the rest of the process, so the service worker
    // can still fetch it from its own thread.
    static std::shared_ptr<Starter> starter;
    return starter;
}

// Folds an absent and an unknown level into Undefined, so that callers choose their fallback
// without handling an exception.
LogLevel levelOf(const std::wstring& text)
{
    if (text.empty()) return LogLevel::Undefined;
    try {
        return VL::Enums::fromWString<LogLevel>(text);
    } catch (const std::out_of_range&) {
        return LogLevel::Undefined;
    }
}

}  // namespace

int Starter::main(int argc, char** argv)
{
    const int checked = validateArguments(argc, argv);
    // Stopping on nonzero also protects the next call: without a created starter getStarter()
    // gives a null pointer.
    if (checked != 0) return checked;
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL,
           L"Input parameters were parsed and the Starter is about to start the agent");
    const int result = getStarter()->start();
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"The Starter is shutting down the agent gracefully");
    return result;
}

int Starter::validateArguments(int argc, char** argv)
{
    // argc can be 0 and argv[0] null, so the fallback name keeps the usage text from reading a
    // null pointer.
    const std::string program = argc > 0 && argv[0] ? argv[0] : "Keelhold.exe";
    const StarterOptions options(program);
    const std::string name = VL::Platform::Console::programName(argc, argv, "Keelhold.exe");
    const auto tell = [&name](const std::string& what) { VL::Platform::Console::tellUsageError(std::cerr, name, what); };
    // Every fault of the command line is decided before the log is set up, so a run by hand
    // with a typo writes nothing into the log of the service that runs. The log lines of the
    // handlers below only reach the debugger output.
    std::string mode;
    try {
        // Asked before the parse, because a fault elsewhere on the line would throw and the help
        // would not be shown.
        if (VL::Platform::Console::asksForHelp(argc, argv)) {
            printHelp(options);
            return -1;
        }
        po::variables_map parsed;
        // The mode is not known yet, so this pass accepts the options of both. If it throws, mode
        // is still empty, and the handler below then lists the options of both modes.
        po::store(po::parse_command_line(argc, argv, options.full), parsed);
        po::notify(parsed);
        if (parsed.count("help")) {
            printHelp(options);
            return -1;
        }
        if (!parsed.count("mode")) {
            tell("the option '--mode' is required: SVC or CMD");
            printHelp(options);
            return -1;
        }
        const std::string given = parsed["mode"].as<std::string>();
        po::options_description chosen(80, 40);
        chosen.add(options.general);
        StarterType type = NONE;
        if (given == "SVC") {
            chosen.add(options.service);
            type = SVC;
        } else if (given == "CMD") {
            chosen.add(options.console);
            type = CMD;
        } else {
            tell(VL::Platform::Console::badValue("--mode", "SVC or CMD (in capitals)", given));
            printHelp(options);
            return -1;
        }
        // Set before the second parse so that the handler can name the options this mode takes.
        mode = given;
        // An option of the other mode is unknown here and throws.
        po::variables_map second;
        // This pass only checks; second is dropped and the starter later gets parsed. For example,
        // "--mode CMD --d" passes the first parse and throws here, because d is in the service
        // group.
        po::store(po::parse_command_line(argc, argv, chosen), second);
        if (type == SVC && !ServiceStarter::hasAction(parsed)) {
            tell("--mode SVC needs one of '--c PATH', '--d', '--s', '--k' or '--sc'");
            printHelp(options);
            return -1;
        }
        // Only a warning: initLogger() gets Undefined for the same text and falls back to the
        // registry's level or DEBUG.
        if (parsed.count("l") && levelOf(toWide(parsed["l"].as<std::string>())) == LogLevel::Undefined) {
            tell(VL::Platform::Console::badValue("--l", "DEBUG, INFO, WARN or ERROR", parsed["l"].as<std::string>()) +
                 "; it is ignored");
        }
        if (parsed.count("c")) {
            std::string path = parsed["c"].as<std::string>();
            // The quotes are removed just for this look at the disk; the options keep the value as
            // it was given.
            if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
            // With an error code the check answers false on a file system error instead of
            // throwing, which would end the run with 1.
            std::error_code error;
            if (!std::filesystem::is_regular_file(path, error))
                tell("warning: the service program '" + path + "' (the value of '--c') is no file; the service is created anyway");
        }

        const std::wstring level = parsed.count("l") ? toWide(parsed["l"].as<std::string>()) : std::wstring();
        // Must come before logRunCommand() and getStarter(), since that line and the starters'
        // constructors already write to the log.
        initLogger(level);
        logRunCommand(argc, argv);
        const auto starter = getStarter(type);
        if (!starter) return -1;
        if (starter->takeOptions(parsed)) return 0;
        printHelp(options);
        return -1;
    } catch (const po::unknown_option& error) {
        // This handler stands before the one for std::exception, a base class of this error, which
        // would otherwise take it and lose the hints on the options.
        std::cerr << "Error: " << error.what() << std::endl;
        if (mode.empty())
            tell("the options are '--mode', '--l', '--help', '--c', '--d', '--s', '--k', '--sc' and '--inventory'");
        else if (mode == "SVC")
            tell("'" + error.get_option_name() + "' is no option of --mode SVC, which takes '--c', '--d', '--s', '--k' and '--sc'");
        else
            tell("'" + error.get_option_name() + "' is no option of --mode CMD, which takes '--inventory' only");
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The Agent was started with invalid options: %S", error.what());
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The Agent was started with invalid options: %S", error.what());
        return 1;
    } catch (...) {
        std::cerr << "Error of unknown type!" << std::endl;
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The Agent was started with invalid options. Unknownerror");
        return 2;
    }
}

void Starter::initLogger(const std::wstring& levelText)
{
    const LogLevel given = levelOf(levelText);
    const LogLevel registry = getLogLevel();
    LogLevel level = LogLevel::DEBUG;
    // With both levels known the smaller enumerator wins, so the outcome depends on their order in
    // LogLevel. With one known that one is used, and with neither it stays DEBUG.
    if (given != LogLevel::Undefined) {
        level = registry != LogLevel::Undefined ? std::min(given, registry) : given;
    } else if (registry != LogLevel::Undefined) {
        level = registry;
    }
    LoggerSettings settings;
    settings.logFolder = VL::Core::agentFolder(L"vl_logs");
    settings.logFileName = L"Keelhold.log";
    settings.level = VL::Enums::toWString(level);
    settings.maxSizeMegabytes = 5;
    settings.keepDays = 14;
    ::Logger::instance().Init(settings);
    VL::logInstallFolderOrigin();
}

void Starter::logRunCommand(int argc, char** argv)
{
    std::wstring line;
    // Each argument is followed by a space, the last one too, and a null entry counts as empty
    // text.
    for (int i = 0; i < argc; ++i) line += toWide(argv[i] ? argv[i] : "") + L" ";
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"The agent was started with the following command line: %s", line);
}

int Starter::coreRun()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"The core will be run now.");
    // Both starters take the return of this call as the end of the Core. Being static, it can be
    // the body of a task that holds no starter.
    return VL::Core::Core::getInstance().run();
}

std::shared_ptr<Starter> Starter::getStarter(StarterType type)
{
    StarterType& stored = storedType();
    // A repeated call with the same type returns the existing starter. After SVC, a call with CMD
    // or NONE throws here.
    if (stored != NONE && stored != type) throw std::invalid_argument("Cannot get different type of Starter!");
    std::shared_ptr<Starter>& starter = storedStarter();
    if (type == SVC) {
        if (!starter) starter = std::make_shared<ServiceStarter>();
    } else if (type == CMD) {
        if (!starter) starter = std::make_shared<CmdStarter>();
    } else {
        throw std::invalid_argument("Undefined starter type!");
    }
    // Stored only once the starter exists, so a creation that throws leaves the type at NONE.
    stored = type;
    return starter;
}

std::shared_ptr<Starter> Starter::getStarter()
{
    // Null until the first successful call with a type.
    return storedStarter();
}

}  // namespace VL::Starter
