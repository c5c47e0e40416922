/*
 * Loads the stop text in a fixed order: the key is made root-only before the value is read or
 * written. Each registry call is given out.registry for its result, and the first failing step
 * ends the load.
 */
#include "VlAgentCommon/CommandPipe/StopText.h"

namespace VL::CommandPipe {

namespace Registry = VL::Platform::Registry;

StopText loadStopText()
{
    StopText out;
    if (!Registry::createKey(kCommandPipeRegistryKey, Registry::KeyAccess::RootOnly, &out.registry)) {
        out.status = StopText::Status::KeyFailed;
        return out;
    }
    std::optional<Registry::Value> value = Registry::readValue(kCommandPipeRegistryKey, kStopTextValueName, &out.registry);
    // Only NotFound leads to a write; after another read error a text may still be there and must
    // not be overwritten.
    if (!value && out.registry == Registry::Result::NotFound) {
        const Registry::Value fresh = Registry::Value::string(kDefaultStopText);
        if (!Registry::writeValue(kCommandPipeRegistryKey, kStopTextValueName, fresh, &out.registry)) {
            out.status = StopText::Status::WriteFailed;
            return out;
        }
        value = fresh;
    }
    std::optional<std::wstring> text;
    if (value && value->type == Registry::ValueType::String) text = value->asString();
    if (!text || text->empty()) {
        out.status = StopText::Status::Unreadable;
        return out;
    }
    out.text = std::move(text);
    out.status = StopText::Status::Ok;
    return out;
}

}  // namespace VL::CommandPipe
