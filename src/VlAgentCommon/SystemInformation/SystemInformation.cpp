/*
 * Fills the machine report from several sources: values in the registry or environment win where
 * they are consulted, and the Linux facts replace them when they are missing. The collect overload
 * without arguments passes the system's adapter source to the other one, which does all the work
 * and can be given a different source. Registry access stays in the small readers above it, and
 * the two adapter functions depend on nothing but the source they are handed.
 */
#include "VlAgentCommon/SystemInformation/SystemInformation.h"

#include "Platform/Registry/Registry.h"
#include "Platform/SystemFacts/SystemFacts.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace VL {

namespace {

// The same key in two spellings: queryRegistryString gets it without the root and with a closing
// backslash, readValue gets the full path with the root.
constexpr const wchar_t* CurrentVersionKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\";
constexpr const wchar_t* CurrentVersionPath = L"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion";

// A 4-byte read whatever the value's type.
bool readNumber(const wchar_t* name, std::uint32_t& number)
{
    const auto value = VL::Platform::Registry::readValue(CurrentVersionPath, name);
    // On failure the caller's number keeps its old value.
    if (!value || value->data.empty() || value->data.size() > 4) return false;
    number = 0;
    // Lowest byte first: 0A 00 00 00 gives 10, and a shorter value leaves the high bits zero.
    for (std::size_t i = 0; i < value->data.size(); ++i) number |= static_cast<std::uint32_t>(value->data[i]) << (8 * i);
    return true;
}

// The registry holds the Windows values when an installer or a test put them
// there; otherwise the Linux facts stand in for them.
std::wstring readOsName()
{
    std::wstring name;
    if (queryRegistryString(CurrentVersionKey, L"ProductName", name)) return name;
    return VL::Platform::SystemFacts::osRelease().name;
}

// The numeric values come first: major 10 and minor 0 give "10.0", major alone gives "10". The
// CurrentVersion text is consulted only when the major number is unreadable, and the Linux release
// only after that.
std::wstring readOsVersion()
{
    std::uint32_t major = 0, minor = 0;
    if (readNumber(L"CurrentMajorVersionNumber", major)) {
        std::wstring text = std::to_wstring(major);
        if (readNumber(L"CurrentMinorVersionNumber", minor)) text += L"." + std::to_wstring(minor);
        return text;
    }
    std::wstring version;
    if (queryRegistryString(CurrentVersionKey, L"CurrentVersion", version)) return version;
    const auto release = VL::Platform::SystemFacts::osRelease();
    if (release.majorVersion) {
        std::wstring text = std::to_wstring(*release.majorVersion);
        if (release.minorVersion) text += L"." + std::to_wstring(*release.minorVersion);
        return text;
    }
    return release.versionId;
}

std::wstring readOsPatchVersion()
{
    std::wstring patch;
    if (queryRegistryString(CurrentVersionKey, L"CSDVersion", patch)) return patch;
    return VL::Platform::SystemFacts::kernelRelease();
}

// Works on the address text. Link-local is fe80::/10, whose fixed ten bits leave 8 to b as the
// third digit: "fe80::1" and "FEBF::1" match, "fec0::1" does not.
bool isLinkLocalOrTeredo(const std::string& text)
{
    if (text.size() >= 3 && (text[0] == 'f' || text[0] == 'F') && (text[1] == 'e' || text[1] == 'E')) {
        const char c = text[2];
        if (c == '8' || c == '9' || c == 'a' || c == 'b' || c == 'A' || c == 'B') return true;
    }
    return text.rfind("2001:0:", 0) == 0;
}

}  // namespace

std::wstring SystemInformation::macAddresses(const VL::Platform::NetworkAdapterSource& source)
{
    static constexpr wchar_t Hex[] = L"0123456789ABCDEF";
    std::vector<std::wstring> texts;
    for (const auto& adapter : source.adapters()) {
        if (adapter.loopback || adapter.hardwareAddress.empty()) continue;
        std::wstring text;
        for (const std::uint8_t byte : adapter.hardwareAddress) {
            // High half first, without separators inside an address: bytes 00 1A 2B become
            // "001A2B".
            text.push_back(Hex[byte >> 4]);
            text.push_back(Hex[byte & 0xF]);
        }
        texts.push_back(std::move(text));
    }
    std::wstring joined;
    join(texts, L";", joined);
    return joined;
}

std::vector<std::wstring> SystemInformation::addresses(const VL::Platform::NetworkAdapterSource& source)
{
    // Fetched once, so both family passes walk the same list.
    const auto adapters = source.adapters();
    std::string joined;
    bool full = false;
    // IPv4 goes first, so when space runs out the IPv6 addresses are the first to be lost.
    for (int family : {AF_INET, AF_INET6}) {
        for (const auto& adapter : adapters) {
            if (adapter.loopback) continue;
            for (const auto& address : adapter.addresses) {
                if (address.family != family || address.text.empty()) continue;
                if (family == AF_INET6 && isLinkLocalOrTeredo(address.text)) continue;
                // Whole addresses only: one that would not fit ends the list.
                const std::size_t needed = joined.size() + (joined.empty() ? 0 : 1) + address.text.size();
                // The ";" counts too: after 1010 characters an address of 11 just fits (1022), one
                // of 12 does not. The flag stays set so that a shorter address later on cannot
                // slip in behind a dropped one.
                if (full || needed > MaxAddressText) {
                    full = true;
                    continue;
                }
                if (!joined.empty()) joined += ';';
                joined += address.text;
            }
        }
    }
    std::vector<std::wstring> list;
    split(true, toWide(joined), L";", list);
    return list;
}

void SystemInformation::collect(const VL::Platform::NetworkAdapterSource& adapters)
{
    getEnvironmentValue(L"PROCESSOR_ARCHITECTURE", processorArchitecture);
    if (processorArchitecture.empty()) processorArchitecture = VL::Platform::SystemFacts::processorArchitecture();
    osName = readOsName();
    osVersion = readOsVersion();
    osPatchVersion = readOsPatchVersion();
    osLocale = getLocaleName();
    macAddressList = macAddresses(adapters);
    getEnvironmentValue(L"HTTP_PROXY", httpProxy);
    ipAddresses = addresses(adapters);
    // join leaves its output alone for an empty list, so without this a second collect could keep
    // the old addresses.
    ipAddressText.clear();
    join(ipAddresses, L";", ipAddressText);
}

void SystemInformation::collect()
{
    collect(*VL::Platform::NetworkAdapterSource::system());
}

}  // namespace VL

std::wstring getLocaleName()
{
    const auto parts = VL::Platform::SystemFacts::systemLocale();
    return parts.language + L"-" + parts.country;
}

void getEnvironmentValue(const std::wstring& name, std::wstring& value)
{
    // getenv is not safe against a concurrent setenv; one lookup at a time.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const char* raw = std::getenv(toUtf8(name).c_str());
    // Converted while the lock is held, because the pointer refers to the environment's own
    // storage. An unset variable clears the old value and looks the same as an empty one.
    value = raw ? fromUtf8(raw) : std::wstring();
}
