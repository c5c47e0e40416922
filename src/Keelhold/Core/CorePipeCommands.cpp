/*
 * Turns the stop text into the two callbacks of a command-pipe listener. makePipeCommands copies
 * the text it is given into both, so a later change of the registry value does not reach callbacks
 * already made. The filter lets through more than the handler acts on: a request that only names
 * the mark passes it but leaves the flag alone.
 */
#include "Keelhold/Core/CorePipeCommands.h"

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Core {

std::optional<std::wstring> loadStopText()
{
    const VL::CommandPipe::StopText loaded = VL::CommandPipe::loadStopText();
    // Used only in the failure logs; the status alone decides the outcome.
    const int result = static_cast<int>(loaded.registry);
    switch (loaded.status) {
    case VL::CommandPipe::StopText::Status::Ok:
        return loaded.text;
    case VL::CommandPipe::StopText::Status::KeyFailed:
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::CORE,
               L"The command pipe key cannot be made (%d); no request stops the service.", result);
        break;
    case VL::CommandPipe::StopText::Status::WriteFailed:
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::CORE,
               L"The command pipe stop text cannot be written (%d); no request stops the service.", result);
        break;
    case VL::CommandPipe::StopText::Status::Unreadable:
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::CORE,
               L"The command pipe stop text cannot be read (%d); no request stops the service.", result);
        break;
    }
    return std::nullopt;
}

bool isStopRequest(const std::wstring& text, const std::wstring& stopText)
{
    // An empty text is found at position 0 of every string, so without the first test any request
    // would count as a stop.
    return !stopText.empty() && text.find(stopText) != std::wstring::npos;
}

bool isServiceRequest(const std::wstring& text, const std::wstring& stopText)
{
    return text.find(kServiceRequestMark) != std::wstring::npos || isStopRequest(text, stopText);
}

PipeCommands makePipeCommands(std::atomic<bool>& stopByCommand, std::wstring stopText)
{
    PipeCommands commands;
    commands.filter = [stopText](const std::wstring& text) { return isServiceRequest(text, stopText); };
    commands.handler = [&stopByCommand, stopText](const std::wstring& text) {
        // Needed although the filter ran, since that also passes requests with just the mark.
        if (!isStopRequest(text, stopText)) return false;
        stopByCommand = true;
        return true;
    };
    return commands;
}

}  // namespace VL::Core
