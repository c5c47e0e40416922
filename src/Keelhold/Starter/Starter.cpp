#include "Keelhold/Starter/Starter.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "Keelhold/Core/Core.h"
#include "Keelhold/Core/ServiceGlobals.h"
#include "Keelhold/Starter/CmdStarter.h"
#include "Keelhold/Starter/ServiceStarter.h"
#include "Keelhold/Starter/StarterOptions.h"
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
    static StarterType type = NONE;
    return type;
}

std::shared_ptr<Starter>& storedStarter()
{
    static std::shared_ptr<Starter> starter;
    return starter;
}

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
    if (checked != 0) return checked;
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL,
           L"Input parameters were parsed and the Starter is about to start the agent");
    const int result = getStarter()->start();
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"The Starter is shutting down the agent gracefully");
    return result;
}

int Starter::validateArguments(int argc, char** argv)
{
    const StarterOptions options(argc > 0 && argv[0] ? argv[0] : "Keelhold.exe");
    try {
        po::variables_map parsed;
        po::store(po::parse_command_line(argc, argv, options.full), parsed);
        po::notify(parsed);
        if (parsed.count("help") || !parsed.count("mode")) {
            printHelp(options);
            return -1;
        }
        const std::wstring level = parsed.count("l") ? toWide(parsed["l"].as<std::string>()) : std::wstring();
        initLogger(level);
        logRunCommand(argc, argv);

        const std::string mode = parsed["mode"].as<std::string>();
        po::options_description chosen(80, 40);
        chosen.add(options.general);
        StarterType type = NONE;
        if (mode == "SVC") {
            chosen.add(options.service);
            type = SVC;
        } else if (mode == "CMD") {
            chosen.add(options.console);
            type = CMD;
        } else {
            printHelp(options);
            return -1;
        }
        // An option of the other mode is unknown here and throws.
        po::variables_map second;
        po::store(po::parse_command_line(argc, argv, chosen), second);

        const auto starter = getStarter(type);
        if (!starter) return -1;
        if (starter->takeOptions(parsed)) return 0;
        printHelp(options);
        return -1;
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
    for (int i = 0; i < argc; ++i) line += toWide(argv[i] ? argv[i] : "") + L" ";
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"The agent was started with the following command line: %s", line);
}

int Starter::coreRun()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"The core will be run now.");
    return VL::Core::Core::getInstance().run();
}

std::shared_ptr<Starter> Starter::getStarter(StarterType type)
{
    StarterType& stored = storedType();
    if (stored != NONE && stored != type) throw std::invalid_argument("Cannot get different type of Starter!");
    std::shared_ptr<Starter>& starter = storedStarter();
    if (type == SVC) {
        if (!starter) starter = std::make_shared<ServiceStarter>();
    } else if (type == CMD) {
        if (!starter) starter = std::make_shared<CmdStarter>();
    } else {
        throw std::invalid_argument("Undefined starter type!");
    }
    stored = type;
    return starter;
}

std::shared_ptr<Starter> Starter::getStarter()
{
    return storedStarter();
}

}  // namespace VL::Starter
