#include "Keelhold/Starter/CmdStarter.h"

#include <future>
#include <iostream>

#include "Keelhold/Core/Core.h"
#include "Keelhold/Core/ServiceGlobals.h"
#include "Platform/Console/TerminationSignals.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Starter {

using VL::Enums::LogLevel;

CmdStarter::CmdStarter()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"CmdStarter object created");
}

bool CmdStarter::takeOptions(boost::program_options::variables_map options)
{
    _options = std::move(options);
    return true;
}

int CmdStarter::start()
{
    // Before the Core's threads exist, so that none of them takes the signals.
    VL::Platform::Console::ConsoleInput input;
    auto core = std::async(std::launch::async, [] {
        const int result = Starter::coreRun();
        // The driver holds every program start of a session nobody serves: a start-up failure
        // must not leave it so while the console waits for "exit".
        if (result < 0) VL::Core::ServiceGlobals::instance().driverAdapter->stopDriver();
        return result;
    });
    std::string line;
    for (;;) {
        std::cout << "Type \"exit\" to shut down the agent..." << std::endl;
        if (input.readLine(line) == VL::Platform::Console::ConsoleInput::Next::Signal) break;
        if (line == "exit") break;
    }
    std::cout << "The agent will shut down now..." << std::endl;
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Received \"exit\" command to shut down the agent.");
    stop();
    return core.get();
}

int CmdStarter::stop()
{
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Stopping the agent was requested from within the program.");
    return VL::Core::Core::getInstance().shutdown();
}

}  // namespace VL::Starter
