/*
 * Holds one registry key watch, armed by start() and polled by readIfChanged(), which reads the
 * value itself only after the watch reports a change. The watch pointer doubles as the armed flag,
 * so dropping it is what disarms.
 */
#include "Keelhold/Scheduler/RegistryNotify.h"

#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

#include <cerrno>

namespace VL::Scheduler {

using VL::Platform::Registry::KeyWatch;

// Defined here because the header only forward-declares KeyWatch, and destroying the unique_ptr
// needs the complete type.
RegistryNotify::RegistryNotify() = default;
RegistryNotify::~RegistryNotify() = default;

bool RegistryNotify::start(const std::wstring& keyPath, const std::wstring& valueName)
{
    _keyPath = keyPath;
    _valueName = valueName;
    _watch.reset();
    auto watch = std::make_unique<KeyWatch>(L"HKEY_LOCAL_MACHINE\\" + keyPath);
    if (!watch->valid()) {
        if (errno == 0) errno = ENOENT;
        return false;
    }
    _watch = std::move(watch);
    return true;
}

bool RegistryNotify::readIfChanged(std::wstring& value)
{
    value.clear();
    if (!_watch) return false;
    switch (_watch->consume()) {
    case KeyWatch::Event::Changed:
        // The change is already consumed at this point: if the read fails the answer is false, yet
        // the watch stays armed for later changes.
        return queryRegistryString(_keyPath, _valueName, value);
    case KeyWatch::Event::Timeout:
        return false;
    case KeyWatch::Event::Deleted:
    case KeyWatch::Event::Failed:
        break;
    }
    // The names are kept, unlike in stop(), so keyPath() and valueName() still tell what to arm
    // again.
    _watch.reset();
    return false;
}

void RegistryNotify::stop()
{
    _watch.reset();
    _keyPath.clear();
    _valueName.clear();
}

}  // namespace VL::Scheduler
