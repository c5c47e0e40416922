#pragma once
// The machine facts the agent reports about the computer it runs on,
// collected once at start and read-only afterwards.

#include "Platform/SystemFacts/NetworkAdapters.h"

#include <string>
#include <vector>

namespace VL {

struct SystemInformation {
    std::wstring processorArchitecture;
    std::wstring osName;
    std::wstring osVersion;
    std::wstring osPatchVersion;
    std::wstring osLocale;
    std::wstring macAddressList;
    std::wstring httpProxy;
    std::vector<std::wstring> ipAddresses;
    std::wstring ipAddressText;

    // Fills every field in the order above. Never fails; what cannot be read stays empty.
    void collect();
    void collect(const VL::Platform::NetworkAdapterSource& adapters);

    // The joined address text fits a buffer of this many characters.
    static constexpr std::size_t MaxAddressText = 1022;

    static std::wstring macAddresses(const VL::Platform::NetworkAdapterSource& adapters);
    static std::vector<std::wstring> addresses(const VL::Platform::NetworkAdapterSource& adapters);
};

}  // namespace VL

// "en-US"; a part that is unknown is empty, the "-" is always there.
std::wstring getLocaleName();
// The value of a variable of the service's own environment, empty when unset.
void getEnvironmentValue(const std::wstring& name, std::wstring& value);
