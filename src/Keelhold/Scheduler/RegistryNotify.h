#pragma once
// Watches one registry value for new data. The watch stays open between checks, so a change
// made between two checks is not lost; several changes before one check are seen once. A watch
// whose key disappeared or failed is dropped and must be armed again with start().
#include <memory>
#include <string>

namespace VL::Platform::Registry {
class KeyWatch;
}

namespace VL::Scheduler {

class RegistryNotify {
public:
    RegistryNotify();
    ~RegistryNotify();
    RegistryNotify(const RegistryNotify&) = delete;
    RegistryNotify& operator=(const RegistryNotify&) = delete;

    // Arms the watch on `keyPath` (under HKEY_LOCAL_MACHINE) for `valueName`; false (not armed,
    // errno set) when the key cannot be watched.
    bool start(const std::wstring& keyPath, const std::wstring& valueName);
    // `value` is emptied; true with the value's text (at most 256 bytes) when a change was
    // pending and the value could be read. A watch that ended (key deleted, failure) disarms.
    bool readIfChanged(std::wstring& value);
    // Closes the watch and forgets the names.
    void stop();

    bool isArmed() const { return _watch != nullptr; }
    const std::wstring& keyPath() const { return _keyPath; }
    const std::wstring& valueName() const { return _valueName; }

private:
    std::wstring _keyPath;
    std::wstring _valueName;
    std::unique_ptr<VL::Platform::Registry::KeyWatch> _watch;
};

}  // namespace VL::Scheduler
