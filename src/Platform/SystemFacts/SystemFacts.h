#pragma once
// Machine facts that Windows keeps in its registry and locale settings:
// the OS name and version (from os-release), the kernel release and
// processor architecture (uname), the system locale (LC_ALL / LANG, then
// the distribution's locale file), the machine GUID (/etc/machine-id) and the
// time-zone biases (from the process's time zone, TZ).

#include <cstdint>
#include <optional>
#include <string>

namespace VL::Platform {

struct LocaleParts {
    std::wstring language;  // ISO 639, lower case ("en"); empty when unknown
    std::wstring country;   // ISO 3166, upper case ("US"); empty when unknown
};

struct OsRelease {
    std::wstring name;            // PRETTY_NAME, else NAME
    std::wstring versionId;       // VERSION_ID ("12", "22.04")
    std::optional<unsigned> majorVersion;
    std::optional<unsigned> minorVersion;
};

// Minutes east of UTC: the standard offset and how far daylight-saving time moves it.
struct TimeZoneBiases {
    std::int32_t bias = 0;          // the smaller of the January and July offsets
    std::int32_t daylightBias = 0;  // their difference; 0 for a zone without daylight saving
};

class SystemFacts {
public:
    // "en_US.UTF-8" -> {en, US}; "C", "POSIX" and empty give empty parts.
    static LocaleParts parseLocale(const std::string& name);
    // LC_ALL, then LANG, then LANG= in /etc/locale.conf or /etc/default/locale.
    static LocaleParts systemLocale();

    static OsRelease parseOsRelease(const std::string& text);
    // /etc/os-release, else /usr/lib/os-release; empty fields when neither reads.
    static OsRelease osRelease(const std::string& path = {});

    // uname release ("6.1.0-18-amd64").
    static std::wstring kernelRelease();
    // uname machine in Windows' words: x86_64 "AMD64", aarch64 "ARM64", i?86 "x86",
    // anything else as it stands.
    static std::wstring processorArchitecture();

    // 32 hexadecimal digits in 8-4-4-4-12 form, lower case; nullopt otherwise.
    static std::optional<std::wstring> formatMachineId(const std::string& text);
    static std::optional<std::wstring> machineGuid(const std::string& path = "/etc/machine-id");

    // The zone of the process (TZ, read afresh) in the given year, or in the current one.
    static TimeZoneBiases timeZoneBiases(int year);
    static TimeZoneBiases timeZoneBiases();

    // The host name up to its first dot.
    static std::wstring hostName();
};

}  // namespace VL::Platform
