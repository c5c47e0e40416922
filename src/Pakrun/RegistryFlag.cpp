#include "Pakrun/RegistryFlag.h"

#include "Platform/Registry/Registry.h"
#include "Platform/Text/NoCase.h"

namespace VL::Pakrun {

namespace Registry = VL::Platform::Registry;

namespace {

// The value query's buffer: a larger value fails the query.
constexpr std::size_t kFlagBytes = 4;

}  // namespace

bool setRegistryFlag(const std::wstring& key, const std::wstring& name, const std::wstring& mode)
{
    const std::wstring full = L"HKEY_LOCAL_MACHINE\\" + key;
    const bool yes = VL::Platform::Text::equalsNoCase(mode, L"yes");
    bool open = Registry::keyExists(full);
    if (!open && yes) open = Registry::createKey(full);
    if (!open) return false;
    if (yes) return Registry::writeValue(full, name, Registry::Value::dword(1));
    const auto value = Registry::readValue(full, name);
    if (!value || value->data.size() > kFlagBytes) return false;
    return Registry::deleteValue(full, name);
}

}  // namespace VL::Pakrun
