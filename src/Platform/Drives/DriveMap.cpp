/*
 * Translates paths between Windows drive form, NT device form and Linux form over one sorted list
 * of drives. load() turns registry subkeys into candidate drives, and the constructor puts C:
 * first and admits only candidates with a free letter and an absolute folder. Paths from Windows
 * are split into letter and rest and looked up by letter; paths from Linux or device form are
 * matched against every drive, and the longest match wins. After construction the list does not
 * change, so the pointers find() returns hold while the map lives.
 */
#include "Platform/Drives/DriveMap.h"

#include "Platform/Registry/Registry.h"
#include "Platform/Text/Utf.h"

#include <algorithm>
#include <cwctype>

namespace VL::Platform {

namespace {
// Changes only a-z, independent of the locale, so drive letters and device names compare alike
// everywhere.
wchar_t upperAscii(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c; }

bool isLetter(wchar_t c) { return upperAscii(c) >= L'A' && upperAscii(c) <= L'Z'; }

bool samePrefixIgnoringCase(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (upperAscii(text[i]) != upperAscii(prefix[i])) return false;
    }
    return true;
}

// Absolute and lexically normal, without a trailing separator (except "/").
std::optional<std::filesystem::path> cleanFolder(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return std::nullopt;
    auto p = folder.lexically_normal();
    // "/mnt/x/" has an empty last component and becomes "/mnt/x"; "/" has no relative part and is
    // kept.
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p;
}

// Counts the root as a component: "/" gives 1 and "/mnt/x" gives 3.
std::size_t depth(const std::filesystem::path& p) {
    return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

// The components of `path` below `folder`, or nullopt when `folder` is not a prefix of it.
std::optional<std::vector<std::filesystem::path>> below(const std::filesystem::path& folder,
                                                        const std::filesystem::path& path) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        // Whole components are compared, so "/mnt/x" is no prefix of "/mnt/xy/a".
        if (p == path.end() || *f != *p) return std::nullopt;
    }
    std::vector<std::filesystem::path> rest;
    for (; p != path.end(); ++p) {
        // A trailing separator yields an empty component, which must not become a name in the
        // Windows path.
        if (!p->empty()) rest.push_back(*p);
    }
    return rest;
}

// "X:" or "X:\..." split into the letter and the rest; nullopt for other forms.
std::optional<std::pair<wchar_t, std::wstring>> splitDrive(const std::wstring& path) {
    if (path.size() < 2 || !isLetter(path[0]) || path[1] != L':') return std::nullopt;
    std::wstring rest = path.substr(2);
    if (!rest.empty() && rest[0] != L'\\' && rest[0] != L'/') return std::nullopt;
    return std::make_pair(upperAscii(path[0]), rest);
}

std::optional<DriveType> parseType(const std::optional<std::wstring>& text) {
    // Missing text means fixed, but unknown text gives nullopt, which makes load() skip the drive.
    if (!text) return DriveType::Fixed;
    std::wstring t;
    for (wchar_t c : *text) t.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))));
    if (t == L"fixed") return DriveType::Fixed;
    if (t == L"removable") return DriveType::Removable;
    if (t == L"remote") return DriveType::Remote;
    return std::nullopt;
}

std::optional<std::wstring> readText(const std::wstring& key, const wchar_t* name) {
    auto v = Registry::readValue(key, name);
    return v ? v->asString() : std::nullopt;
}
}  // namespace

DriveMap DriveMap::load() {
    std::vector<Drive> extra;
    const std::wstring base = kRegistryKey;
    for (const auto& sub : Registry::listSubkeys(base)) {
        if (sub.size() != 1 || !isLetter(sub[0])) continue;
        const std::wstring key = base + L"\\" + sub;
        auto folder = readText(key, L"Folder");
        auto type = parseType(readText(key, L"Type"));
        if (!folder || !type) continue;
        Drive d;
        d.letter = upperAscii(sub[0]);
        d.folder = Text::toUtf8(*folder);
        d.type = *type;
        d.device = readText(key, L"Device").value_or(std::wstring(L"\\Device\\VlDrive") + d.letter);
        if (d.device.empty() || d.device[0] != L'\\') continue;
        extra.push_back(std::move(d));
    }
    return DriveMap(extra);
}

DriveMap::DriveMap(const std::vector<Drive>& extra) {
    _drives.push_back(Drive{L'C', "/", DriveType::Fixed, kSystemDevice});
    for (const auto& d : extra) {
        wchar_t letter = upperAscii(d.letter);
        auto folder = cleanFolder(d.folder);
        // C: is already in the list, so find() rejects another C: as well as a repeated letter;
        // the first entry for a letter wins.
        if (!isLetter(letter) || find(letter) || !folder) continue;
        Drive copy = d;
        copy.letter = letter;
        copy.folder = *folder;
        _drives.push_back(std::move(copy));
    }
    std::sort(_drives.begin(), _drives.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
}

const Drive* DriveMap::find(wchar_t letter) const {
    letter = upperAscii(letter);
    for (const auto& d : _drives) {
        if (d.letter == letter) return &d;
    }
    return nullptr;
}

std::optional<Drive> DriveMap::drive(wchar_t letter) const {
    const Drive* d = find(letter);
    return d ? std::optional<Drive>(*d) : std::nullopt;
}

std::optional<std::filesystem::path> DriveMap::toLinux(const std::wstring& windowsPath) const {
    auto split = splitDrive(windowsPath);
    if (!split) return std::nullopt;
    const Drive* d = find(split->first);
    if (!d) return std::nullopt;
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    const std::wstring& rest = split->second;
    // The bound includes the end, so an empty rest or a trailing separator gives one last empty
    // part, which is dropped. "\a\..\b" pushes a, pops it and leaves b.
    while (start <= rest.size()) {
        std::size_t end = rest.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = rest.size();
        std::wstring part = rest.substr(start, end - start);
        // A NUL would end the name early once the path reaches a system call, and so name a
        // different file.
        if (part.find(L'\0') != std::wstring::npos) return std::nullopt;
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();  // never above the drive's root
        } else if (!part.empty() && part != L".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::filesystem::path out = d->folder;
    // No part holds a "/", since the split cuts there, so each is appended below the folder and
    // cannot replace it as an absolute path would.
    for (const auto& part : parts) out /= Text::toUtf8(part);
    return out;
}

std::wstring DriveMap::windowsFormOrText(const std::filesystem::path& linuxPath)
{
    // Reads the registry on each call, so a caller with many paths does better to hold one map.
    const auto windows = load().toWindows(linuxPath);
    return windows ? *windows : Text::fromUtf8(linuxPath.string());
}

std::optional<std::wstring> DriveMap::toWindows(const std::filesystem::path& linuxPath) const {
    if (!linuxPath.is_absolute()) return std::nullopt;
    const std::string& raw = linuxPath.native();
    if (raw.find('\\') != std::string::npos) return std::nullopt;
    bool valid = true;
    // The converted text is discarded; only the validity flag matters here.
    Text::fromUtf8(raw, &valid);
    if (!valid) return std::nullopt;
    const auto path = linuxPath.lexically_normal();
    const Drive* best = nullptr;
    std::vector<std::filesystem::path> bestRest;
    for (const auto& d : _drives) {
        auto rest = below(d.folder, path);
        // For "/mnt/x/a" both "/" (depth 1) and "/mnt/x" (depth 3) match, and the deeper one wins.
        // At equal depth the earlier letter stays, as the comparison is strict.
        if (rest && (!best || depth(d.folder) > depth(best->folder))) {
            best = &d;
            bestRest = std::move(*rest);
        }
    }
    if (!best) return std::nullopt;
    std::wstring out = best->root();
    for (std::size_t i = 0; i < bestRest.size(); ++i) {
        // root() already ends in a backslash, so separators go only between parts: a and b below
        // E: give "E:\a\b", and the folder itself gives "E:\".
        if (i) out += L'\\';
        out += Text::fromUtf8(bestRest[i].native());
    }
    return out;
}

std::optional<std::wstring> DriveMap::fromDevicePath(const std::wstring& devicePath) const {
    const Drive* best = nullptr;
    for (const auto& d : _drives) {
        if (d.device.empty() || !samePrefixIgnoringCase(devicePath, d.device)) continue;
        // The name must end at the prefix or go on with a backslash; otherwise
        // "\Device\HarddiskVolume1" would claim paths on "\Device\HarddiskVolume10".
        if (devicePath.size() != d.device.size() && devicePath[d.device.size()] != L'\\') continue;
        if (!best || d.device.size() > best->device.size()) best = &d;
    }
    if (!best) return std::nullopt;
    std::wstring rest = devicePath.substr(best->device.size());
    // Drops the rest's leading backslash, which root() supplies; a bare device name becomes "C:\".
    if (!rest.empty()) rest.erase(0, 1);
    return best->root() + rest;
}

std::optional<std::wstring> DriveMap::toDevicePath(const std::wstring& windowsPath) const {
    auto split = splitDrive(windowsPath);
    if (!split) return std::nullopt;
    const Drive* d = find(split->first);
    if (!d) return std::nullopt;
    std::wstring rest = split->second;
    // Only the separators change: unlike in toLinux(), "." and ".." parts stay, and "C:" alone
    // gives the bare device name.
    std::replace(rest.begin(), rest.end(), L'/', L'\\');
    return d->device + rest;
}

}  // namespace VL::Platform
