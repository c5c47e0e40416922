/*
 * Turns a key name into a folder below the registry folder and supplies the case folding this
 * needs. keyPath cuts the name at backslashes, folds the parts, replaces a short hive name in the
 * first one and checks each part before joining it to the path. Folding is arithmetic on single
 * characters, so the locale plays no role.
 */
#include "Platform/Registry/KeyPath.h"

#include "Platform/Locations/Locations.h"
#include "Platform/Text/Utf.h"

#include <vector>

namespace VL::Platform::Registry::Detail {

wchar_t foldChar(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 0x20);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<wchar_t>(c + 0x20);       // Latin-1
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<wchar_t>(c + 0x20);    // Greek
    if (c >= 0x410 && c <= 0x42F) return static_cast<wchar_t>(c + 0x20);                  // Cyrillic
    // These capitals lie 0x50 below their small forms: U+0401 becomes U+0451.
    if (c >= 0x400 && c <= 0x40F) return static_cast<wchar_t>(c + 0x50);
    return c;
}

std::wstring foldCase(const std::wstring& text) {
    std::wstring out(text);
    for (auto& c : out) c = foldChar(c);
    return out;
}

bool sameName(const std::wstring& a, const std::wstring& b) {
    // Folding maps one character to one, so names of different length cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldChar(a[i]) != foldChar(b[i])) return false;
    }
    return true;
}

namespace {
std::wstring hiveName(const std::wstring& folded) {
    if (folded == L"hklm") return L"hkey_local_machine";
    if (folded == L"hkcu") return L"hkey_current_user";
    if (folded == L"hkcr") return L"hkey_classes_root";
    if (folded == L"hku") return L"hkey_users";
    return folded;
}

// Expects a folded part, so the prefix test also refuses "Values.JSON". A leading "/" would
// replace the path it is joined to, and a zero would cut it short in a system call.
bool validPart(const std::wstring& part) {
    if (part.empty() || part == L"." || part == L"..") return false;
    if (part.find(L'/') != std::wstring::npos || part.find(L'\0') != std::wstring::npos) return false;
    // Our own files live beside the subkey folders.
    return part.rfind(L"values.json", 0) != 0;
}
}  // namespace

std::optional<KeyPath> keyPath(const std::wstring& key, Result& result) {
    std::size_t begin = key.find_first_not_of(L'\\');
    std::size_t end = key.find_last_not_of(L'\\');
    if (begin == std::wstring::npos) {
        result = Result::InvalidName;
        return std::nullopt;
    }
    std::vector<std::wstring> parts;
    std::size_t pos = begin;
    while (pos <= end) {
        std::size_t next = key.find(L'\\', pos);
        // "\HKLM\Run\" has begin 1 and end 8, so the last part stops at 9 and the trailing
        // backslash adds none. An empty part inside the name is kept here and refused below.
        if (next == std::wstring::npos || next > end) next = end + 1;
        parts.push_back(foldCase(key.substr(pos, next - pos)));
        pos = next + 1;
    }
    parts.front() = hiveName(parts.front());
    KeyPath out;
    out.base = Locations::registryDir();
    out.folder = out.base;
    for (const auto& part : parts) {
        if (!validPart(part)) {
            result = Result::InvalidName;
            return std::nullopt;
        }
        out.parts.push_back(Text::toUtf8(part));
        out.folder /= out.parts.back();
    }
    result = Result::Ok;
    return out;
}

}  // namespace VL::Platform::Registry::Detail
