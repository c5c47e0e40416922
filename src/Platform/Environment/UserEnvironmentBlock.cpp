#include "Platform/Environment/UserEnvironmentBlock.h"

#include "Platform/Accounts/Accounts.h"
#include "Platform/Drives/DriveMap.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Text/Utf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <set>

namespace VL::Platform {

namespace {

// The file is configuration, not data: anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

const wchar_t* const kPerUserNames[] = {L"USERNAME", L"USERPROFILE", L"HOMEDRIVE",
                                         L"HOMEPATH", L"APPDATA",     L"LOCALAPPDATA"};

const std::pair<const wchar_t*, const wchar_t*> kMachineDefaults[] = {
    {L"SystemDrive", L"C:"},          {L"SystemRoot", L"C:\\usr"}, {L"windir", L"C:\\usr"},
    {L"ProgramFiles", L"C:\\opt"},    {L"ProgramData", L"C:\\var\\lib"},
    {L"TEMP", L"C:\\tmp"},            {L"TMP", L"C:\\tmp"},
};

std::wstring upper(const std::wstring& text) {
    std::wstring out = text;
    for (auto& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return out;
}

bool isPerUserName(const std::wstring& upperName) {
    for (const wchar_t* n : kPerUserNames) {
        if (upperName == n) return true;
    }
    return false;
}

// The file's text when it may be trusted; empty otherwise.
std::string readTrustedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                         (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                         static_cast<std::size_t>(st.st_size) <= kMaxFileBytes;
    if (trusted) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > kMaxFileBytes) {
                text.clear();
                break;
            }
        }
    }
    ::close(fd);
    return text;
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
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace_back(Text::fromUtf8(line.substr(0, eq)), Text::fromUtf8(line.substr(eq + 1)));
    }
    return out;
}

std::optional<std::wstring> UserEnvironmentBlock::windowsHome(const std::filesystem::path& home) {
    if (!home.is_absolute()) return std::nullopt;
    return DriveMap::load().toWindows(home);
}

std::optional<std::vector<std::wstring>> UserEnvironmentBlock::build(uid_t uid, const std::filesystem::path& file) {
    const auto name = Accounts::userName(uid);
    if (!name) return std::nullopt;
    std::vector<std::wstring> block;
    block.push_back(L"USERNAME=" + *name);
    if (const auto home = Accounts::homeOfUser(uid)) {
        if (const auto profile = windowsHome(Text::toUtf8(*home)); profile && profile->size() >= 2) {
            const std::wstring rest = profile->substr(2);
            block.push_back(L"USERPROFILE=" + *profile);
            block.push_back(L"HOMEDRIVE=" + profile->substr(0, 2));
            block.push_back(L"HOMEPATH=" + (rest.empty() ? std::wstring(L"\\") : rest));
            const std::wstring base = (profile->back() == L'\\') ? profile->substr(0, profile->size() - 1) : *profile;
            block.push_back(L"APPDATA=" + base + L"\\.config");
            block.push_back(L"LOCALAPPDATA=" + base + L"\\.local\\share");
        }
    }
    block.push_back(L"COMPUTERNAME=" + Accounts::domainName());
    std::set<std::wstring> seen;
    for (const auto& [key, value] : parseMachineText(readTrustedFile(file))) {
        const std::wstring up = upper(key);
        if (isPerUserName(up) || up == L"COMPUTERNAME") continue;
        seen.insert(up);
        block.push_back(key + L"=" + value);
    }
    for (const auto& [key, value] : kMachineDefaults) {
        if (seen.count(upper(key)) == 0) block.push_back(std::wstring(key) + L"=" + value);
    }
    return block;
}

}  // namespace VL::Platform
