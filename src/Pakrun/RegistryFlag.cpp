/*
 * Sets a flag to 1 or deletes it, depending on the mode word. The steps run in order (open or make
 * the key, then write, or read, check and delete), and the first that fails ends the call with
 * false and its reason.
 */
#include "Pakrun/RegistryFlag.h"

#include "Platform/Registry/Registry.h"
#include "Platform/Text/NoCase.h"
#include "Platform/Text/Utf.h"

namespace VL::Pakrun {

namespace Registry = VL::Platform::Registry;

namespace {

// The value query's buffer: a larger value fails the query.
constexpr std::size_t kFlagBytes = 4;

}  // namespace

bool setRegistryFlag(const std::wstring& key, const std::wstring& name, const std::wstring& mode, std::string* why)
{
    const std::wstring full = L"HKEY_LOCAL_MACHINE\\" + key;
    const std::string where = VL::Platform::Text::toUtf8(full);
    const std::string value = "the value '" + VL::Platform::Text::toUtf8(name) + "' of " + where;
    // Returns false, so it can stand to the right of || below: it runs only when the write or
    // delete has failed, and the result is then false.
    const auto fail = [why](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    const bool yes = VL::Platform::Text::equalsNoCase(mode, L"yes");
    bool open = Registry::keyExists(full);
    // Deleting never makes a key, so a missing one fails there.
    if (!open && yes) open = Registry::createKey(full);
    if (!open) return fail(yes ? "the key " + where + " cannot be made" : "the key " + where + " does not exist");
    if (yes) return Registry::writeValue(full, name, Registry::Value::dword(1)) || fail(value + " cannot be written");
    const auto current = Registry::readValue(full, name);
    if (!current) return fail(value + " does not exist");
    // Only the size counts, not the type: 4 bytes are deleted, 5 are kept.
    if (current->data.size() > kFlagBytes) return fail(value + " is larger than a DWORD and is kept");
    return Registry::deleteValue(full, name) || fail(value + " cannot be deleted");
}

}  // namespace VL::Pakrun
