/*
 * Builds the NAME=value list for one account in a fixed order. Per-user entries come first,
 * derived from the account's name and home, then the computer name, the machine file's lines and
 * the defaults. Names are compared in upper case, so a file line can neither override a per-user
 * name nor be doubled by a default, whatever its case.
 */
#include "Platform/Environment/UserEnvironmentBlock.h"

#include "Platform/Text/NoCase.h"

#include "Platform/Accounts/Accounts.h"
#include "Platform/Drives/DriveMapCache.h"
#include "Platform/File/ReadConfigFile.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Text/Utf.h"

#include <cwctype>
#include <set>

namespace VL::Platform {

namespace {

// The file is configuration, not data: anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Kept in upper case, because isPerUserName compares exactly against a name already upper-cased.
const wchar_t* const kPerUserNames[] = {L"USERNAME", L"USERPROFILE", L"HOMEDRIVE",
                                         L"HOMEPATH", L"APPDATA",     L"LOCALAPPDATA"};

const std::pair<const wchar_t*, const wchar_t*> kMachineDefaults[] = {
    {L"SystemDrive", L"C:"},          {L"SystemRoot", L"C:\\usr"}, {L"windir", L"C:\\usr"},
    {L"ProgramFiles", L"C:\\opt"},    {L"ProgramData", L"C:\\var\\lib"},
    {L"TEMP", L"C:\\tmp"},            {L"TMP", L"C:\\tmp"},
};

bool isPerUserName(const std::wstring& upperName) {
    for (const wchar_t* n : kPerUserNames) {
        if (upperName == n) return true;
    }
    return false;
}

}  // namespace

std::filesystem::path UserEnvironmentBlock::machineFile() { return Locations::root() / "etc/vlagent/environment"; }

std::optional<std::vector<std::wstring>> UserEnvironmentBlock::build(uid_t uid) { return build(uid, machineFile()); }

std::vector<std::pair<std::wstring, std::wstring>> UserEnvironmentBlock::parseMachineText(const std::string& text) {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Moves past the newline before the line is examined, so each continue below still
        // advances.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Spaces
        // around either part are kept.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace_back(Text::fromUtf8(line.substr(0, eq)), Text::fromUtf8(line.substr(eq + 1)));
    }
    return out;
}

std::optional<std::wstring> UserEnvironmentBlock::windowsHome(const std::filesystem::path& home) {
    // A relative home names no fixed folder, so it gets no Windows form.
    if (!home.is_absolute()) return std::nullopt;
    return DriveMapCache::current()->toWindows(home);
}

std::optional<std::vector<std::wstring>> UserEnvironmentBlock::build(uid_t uid, const std::filesystem::path& file) {
    const auto name = Accounts::userName(uid);
    if (!name) return std::nullopt;
    std::vector<std::wstring> block;
    block.push_back(L"USERNAME=" + *name);
    if (const auto home = Accounts::homeOfUser(uid)) {
        // The two characters are the drive and its colon, which the substr calls below cut off.
        // Without a usable home only USERNAME is set from the account and the build still
        // succeeds.
        if (const auto profile = windowsHome(Text::toUtf8(*home)); profile && profile->size() >= 2) {
            const std::wstring rest = profile->substr(2);
            block.push_back(L"USERPROFILE=" + *profile);
            block.push_back(L"HOMEDRIVE=" + profile->substr(0, 2));
            // "C:\home\ann" splits into "C:" and "\home\ann"; a bare "C:" gets "\" as its path.
            block.push_back(L"HOMEPATH=" + (rest.empty() ? std::wstring(L"\\") : rest));
            // Drops a trailing backslash so that joining does not double it: "C:\" gives
            // "C:\.config".
            const std::wstring base = (profile->back() == L'\\') ? profile->substr(0, profile->size() - 1) : *profile;
            block.push_back(L"APPDATA=" + base + L"\\.config");
            block.push_back(L"LOCALAPPDATA=" + base + L"\\.local\\share");
        }
    }
    block.push_back(L"COMPUTERNAME=" + Accounts::domainName());
    std::set<std::wstring> seen;
    // A missing or refused file reads as empty text, which leaves all the defaults in force.
    for (const auto& [key, value] : parseMachineText(readConfigFile(file, kMaxFileBytes, FileTrust::RootOrSelf).value_or(""))) {
        const std::wstring up = VL::Platform::Text::upperCase(key);
        if (isPerUserName(up) || up == L"COMPUTERNAME") continue;
        // Only suppresses defaults: a name repeated in the file is added each time, and the
        // earlier entry stands first.
        seen.insert(up);
        block.push_back(key + L"=" + value);
    }
    for (const auto& [key, value] : kMachineDefaults) {
        if (seen.count(VL::Platform::Text::upperCase(key)) == 0) block.push_back(std::wstring(key) + L"=" + value);
    }
    return block;
}

}  // namespace VL::Platform
