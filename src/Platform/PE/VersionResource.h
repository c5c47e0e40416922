#pragma once
// The version resource of a PE file: VS_FIXEDFILEINFO, the string tables of
// StringFileInfo and the Translation table of VarFileInfo. Keys are compared
// without regard to case, as the system's own lookup does.

#include "Platform/PE/ByteSource.h"
#include "Platform/PE/PeImage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VL::Platform {

struct FixedFileInfo {
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOS = 0;
    std::uint32_t fileType = 0;
};

struct Translation {
    std::uint16_t language = 0;
    std::uint16_t codePage = 0;
};

struct StringTable {
    std::wstring key;  // "040904b0"
    std::vector<std::pair<std::wstring, std::wstring>> strings;
};

class VersionResource {
public:
    // The first RT_VERSION resource of the file; nullopt when there is none
    // or it is malformed at its root.
    static std::optional<VersionResource> read(const ByteSource& source, const PeImage& image);
    static std::optional<VersionResource> read(const ByteSource& source);
    // Parses a VS_VERSIONINFO block.
    static std::optional<VersionResource> parse(const std::uint8_t* data, std::size_t size);

    const std::optional<FixedFileInfo>& fixed() const { return _fixed; }
    const std::vector<Translation>& translations() const { return _translations; }
    const std::vector<StringTable>& tables() const { return _tables; }
    // The string of table "%04x%04x" (language, code page) named key.
    std::optional<std::wstring> string(std::uint16_t language, std::uint16_t codePage,
                                       const std::wstring& key) const;

private:
    std::optional<FixedFileInfo> _fixed;
    std::vector<Translation> _translations;
    std::vector<StringTable> _tables;
};

// The English name of a language id ("English" for 1033); empty when unknown.
std::wstring languageName(std::uint16_t languageId);

}  // namespace VL::Platform
