/*
 * Gathers facts about the machine from small text files, environment variables and system calls.
 * The functions that touch the system (systemLocale, osRelease, machineGuid) fetch raw text and
 * pass it to parsers that work on strings alone, so the parsing can be run on text from elsewhere.
 * Whatever can't be read or parsed comes back as an empty or default value, not as an exception.
 * Nothing is cached: a call reads its source again.
 */
#include "Platform/SystemFacts/SystemFacts.h"

#include "Platform/Text/Utf.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace VL::Platform {

namespace {

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    // For an empty file this insertion sets the buffer's fail state, but str() still returns an
    // empty string, so an empty file differs from one that can't be opened.
    buffer << in.rdbuf();
    return buffer.str();
}

// KEY=value lines, value optionally in single or double quotes.
std::optional<std::string> assignment(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        // The comparison starts at the line's first non-blank character and includes the equals
        // sign, so NAME matches neither PRETTY_NAME= nor a longer key that begins with NAME.
        if (line.compare(start, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(start + key.size() + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
        // Quotes go only as a matching pair; the size check keeps a value that is a single quote
        // character from counting as both ends of one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // The first line with the key wins; later ones aren't looked at.
        return value;
    }
    return std::nullopt;
}

std::optional<unsigned> number(const std::string& text)
{
    // Nine digits make at most 999999999, which fits a 32-bit unsigned, so the loop below needs no
    // overflow check.
    if (text.empty() || text.size() > 9) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

}  // namespace

LocaleParts SystemFacts::parseLocale(const std::string& name)
{
    LocaleParts parts;
    // Cuts off the encoding and the modifier: "de_DE@euro" and "de_DE.UTF-8" both leave "de_DE".
    std::string base = name.substr(0, name.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX") return parts;
    const std::size_t underscore = base.find('_');
    std::string language = base.substr(0, underscore);
    std::string country = underscore == std::string::npos ? std::string() : base.substr(underscore + 1);
    // Language and country are checked apart, so one can be kept without the other: "es_419" gives
    // the language "es" and an empty country, as digits aren't letters.
    auto letters = [](const std::string& s) {
        if (s.empty() || s.size() > 8) return false;
        for (char c : s)
            if (!std::isalpha(static_cast<unsigned char>(c))) return false;
        return true;
    };
    if (letters(language)) {
        for (auto& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        parts.language = Text::fromUtf8(language);
    }
    if (letters(country)) {
        for (auto& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        parts.country = Text::fromUtf8(country);
    }
    return parts;
}

LocaleParts SystemFacts::systemLocale()
{
    for (const char* variable : {"LC_ALL", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset, but any other value ends the search: LC_ALL=C returns
        // empty parts without a look at LANG or the files.
        if (value && *value) return parseLocale(value);
    }
    for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
        const auto text = readFile(file);
        if (!text) continue;
        // The first file with a LANG line decides, even when its value parses to empty parts.
        if (auto value = assignment(*text, "LANG")) return parseLocale(*value);
    }
    return {};
}

OsRelease SystemFacts::parseOsRelease(const std::string& text)
{
    OsRelease release;
    // An empty PRETTY_NAME is treated like an absent one, so that NAME gets its turn.
    if (auto pretty = assignment(text, "PRETTY_NAME"); pretty && !pretty->empty())
        release.name = Text::fromUtf8(*pretty);
    else if (auto name = assignment(text, "NAME"))
        release.name = Text::fromUtf8(*name);
    if (auto version = assignment(text, "VERSION_ID")) {
        release.versionId = Text::fromUtf8(*version);
        const std::size_t dot = version->find('.');
        // "22.04" gives major 22 and minor 4, and "12" gives major 12 and no minor. A part that
        // isn't all digits leaves its number unset, while versionId keeps the text.
        release.majorVersion = number(version->substr(0, dot));
        if (dot != std::string::npos) {
            const std::size_t next = version->find('.', dot + 1);
            // The minor part ends at the second dot if there is one: "15.4.1" gives 4.
            release.minorVersion = number(version->substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1));
        }
    }
    return release;
}

OsRelease SystemFacts::osRelease(const std::string& path)
{
    auto text = readFile(path.empty() ? "/etc/os-release" : path);
    // Only the default location has a fallback; a path given by the caller is the only one tried.
    if (!text && path.empty()) text = readFile("/usr/lib/os-release");
    return text ? parseOsRelease(*text) : OsRelease{};
}

std::wstring SystemFacts::kernelRelease()
{
    utsname names{};
    if (::uname(&names) != 0) return {};
    return Text::fromUtf8(names.release);
}

std::wstring SystemFacts::processorArchitecture()
{
    utsname names{};
    if (::uname(&names) != 0) return {};
    const std::string machine = names.machine;
    if (machine == "x86_64") return L"AMD64";
    if (machine == "aarch64" || machine == "arm64") return L"ARM64";
    // The length check comes first, so that the two characters at index 2 are the whole rest of
    // the name, as in "i386" or "i686".
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return L"x86";
    return Text::fromUtf8(machine);
}

std::optional<std::wstring> SystemFacts::formatMachineId(const std::string& text)
{
    std::string digits = text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r' || digits.back() == ' ')) digits.pop_back();
    // Counted after trailing line ends and spaces are gone, since the text normally comes from a
    // file that ends in a newline. Text that already has dashes is too long and is refused.
    if (digits.size() != 32) return std::nullopt;
    std::wstring out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // The index counts input digits, not output characters, so the dashes already written
        // don't shift the later ones.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back(L'-');
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

std::optional<std::wstring> SystemFacts::machineGuid(const std::string& path)
{
    const auto text = readFile(path);
    if (!text) return std::nullopt;
    return formatMachineId(*text);
}

namespace {

// Offset of local time from UTC, in minutes, at noon UTC on the first of the month.
std::int32_t offsetMinutes(int year, int month)
{
    // tm counts years from 1900 and months from 0, so January is month 0 and July is month 6.
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month;
    utc.tm_mday = 1;
    utc.tm_hour = 12;
    // timegm reads the fields as UTC; mktime would read them in the local zone and shift the
    // instant by the very offset that is wanted.
    const std::time_t t = ::timegm(&utc);
    std::tm local{};
    if (t == static_cast<std::time_t>(-1) || ::localtime_r(&t, &local) == nullptr) return 0;
    // tm_gmtoff is in seconds, positive east of UTC: -18000 becomes -300.
    return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

}  // namespace

TimeZoneBiases SystemFacts::timeZoneBiases(int year)
{
    // localtime_r need not look at TZ again; tests and administrators change it.
    ::tzset();
    // Daylight saving falls in July in the north and in January in the south. Sampling both months
    // and taking the smaller as standard time covers both: 60 and 120 give bias 60 and
    // daylightBias 60, and -300 and -240 give -300 and 60.
    const std::int32_t january = offsetMinutes(year, 0);
    const std::int32_t july = offsetMinutes(year, 6);
    TimeZoneBiases biases;
    biases.bias = std::min(january, july);
    biases.daylightBias = std::max(january, july) - biases.bias;
    return biases;
}

TimeZoneBiases SystemFacts::timeZoneBiases()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // This is the current year in UTC, which around New Year can differ from the local one.
    return timeZoneBiases(utc.tm_year + 1900);
}

std::wstring SystemFacts::hostName()
{
    char host[256] = {};
    // One byte less than the buffer is offered, so the last zero stays in place even if a long
    // name is cut without a terminator.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    if (char* dot = std::strchr(host, '.')) *dot = '\0';
    return Text::fromUtf8(host);
}

}  // namespace VL::Platform
