#include "Keelhold/Core/CorePipeCommands.h"

#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Core {

namespace Registry = VL::Platform::Registry;

std::optional<std::wstring> loadStopText()
{
    Registry::Result result = Registry::Result::Ok;
    if (!Registry::createKey(kCommandPipeRegistryKey, Registry::KeyAccess::RootOnly, &result)) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::CORE,
               L"The command pipe key cannot be made (%d); no request stops the service.",
               static_cast<int>(result));
        return std::nullopt;
    }
    std::optional<Registry::Value> value = Registry::readValue(kCommandPipeRegistryKey, kStopTextValueName, &result);
    if (!value && result == Registry::Result::NotFound) {
        const Registry::Value fresh = Registry::Value::string(kDefaultStopText);
        if (!Registry::writeValue(kCommandPipeRegistryKey, kStopTextValueName, fresh, &result)) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::CORE,
                   L"The command pipe stop text cannot be written (%d); no request stops the service.",
                   static_cast<int>(result));
            return std::nullopt;
        }
        value = fresh;
    }
    std::optional<std::wstring> text;
    if (value && value->type == Registry::ValueType::String) text = value->asString();
    if (!text || text->empty()) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::CORE,
               L"The command pipe stop text cannot be read (%d); no request stops the service.",
               static_cast<int>(result));
        return std::nullopt;
    }
    return text;
}

bool isStopRequest(const std::wstring& text, const std::wstring& stopText)
{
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
        if (!isStopRequest(text, stopText)) return false;
        stopByCommand = true;
        return true;
    };
    return commands;
}

}  // namespace VL::Core
