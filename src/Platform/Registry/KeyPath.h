#pragma once
// Registry key names to folders of the tree, and the case folding of key and value names.
#include "Platform/Registry/Registry.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform::Registry::Detail {

inline constexpr const char* kValuesFile = "values.json";
inline constexpr const char* kLockFile = "values.json.lock";

wchar_t foldChar(wchar_t c);
std::wstring foldCase(const std::wstring& text);
bool sameName(const std::wstring& a, const std::wstring& b);

struct KeyPath {
    std::filesystem::path base;        // the registry folder
    std::vector<std::string> parts;    // folder names below it, the hive first
    std::filesystem::path folder;      // base / parts...
    std::size_t depth() const { return parts.size(); }
};

// The key's folder, or nullopt (result InvalidName) for a refused name.
std::optional<KeyPath> keyPath(const std::wstring& key, Result& result);

}  // namespace VL::Platform::Registry::Detail
