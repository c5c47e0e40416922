#include "Platform/PE/VersionResource.h"

#include "Platform/Text/NoCase.h"
#include "Platform/Text/Utf.h"

#include <algorithm>
#include <cwchar>

namespace VL::Platform {

namespace {

constexpr std::uint32_t ResourceTypeVersion = 16;
constexpr std::uint32_t FixedSignature = 0xFEEF04BD;
// A version resource is a few KiB; a larger one is not worth reading.
constexpr std::uint32_t MaxVersionSize = 1u << 20;
constexpr std::uint32_t MaxEntriesScanned = 4096;

using Text::equalsNoCase;

struct DirectoryEntry {
    std::uint32_t name = 0;
    std::uint32_t target = 0;
};

// Reads a resource directory of the resource section at dirOffset (relative
// to the section) and returns the entry to follow: the wanted id when given
// and present, else the first entry.
std::optional<DirectoryEntry> pickEntry(const ByteSource& source, std::uint64_t base, std::uint32_t limit,
                                        std::uint32_t dirOffset, std::optional<std::uint32_t> wantedId)
{
    if (dirOffset > limit || limit - dirOffset < 16) return std::nullopt;
    std::uint16_t named = 0, ids = 0;
    if (!source.readU16(base + dirOffset + 12, named) || !source.readU16(base + dirOffset + 14, ids))
        return std::nullopt;
    const std::uint32_t total = std::min<std::uint32_t>(static_cast<std::uint32_t>(named) + ids, MaxEntriesScanned);
    std::optional<DirectoryEntry> first;
    for (std::uint32_t i = 0; i < total; ++i) {
        const std::uint64_t at = static_cast<std::uint64_t>(dirOffset) + 16 + i * 8ull;
        if (at + 8 > limit) break;
        DirectoryEntry entry;
        if (!source.readU32(base + at, entry.name) || !source.readU32(base + at + 4, entry.target)) break;
        if (!first) first = entry;
        if (wantedId && (entry.name & 0x80000000u) == 0 && entry.name == *wantedId) return entry;
    }
    if (wantedId && *wantedId == ResourceTypeVersion) return std::nullopt;  // the type must match
    return first;
}

// The bounded reader of a VS_VERSIONINFO block tree.
class BlockReader {
public:
    explicit BlockReader(const std::uint8_t* data) : _data(data) {}

    struct Block {
        std::size_t start = 0;
        std::size_t end = 0;        // start + wLength, within the parent
        std::uint16_t valueLength = 0;
        std::uint16_t type = 0;
        std::wstring key;
        std::size_t valueStart = 0; // aligned after the key
        std::size_t childrenStart = 0;
    };

    std::optional<Block> block(std::size_t start, std::size_t parentEnd) const
    {
        if (start + 6 > parentEnd) return std::nullopt;
        Block b;
        b.start = start;
        const std::uint16_t length = u16(start);
        if (length < 6 || start + length > parentEnd) return std::nullopt;
        b.end = start + length;
        b.valueLength = u16(start + 2);
        b.type = u16(start + 4);
        std::size_t at = start + 6;
        for (;;) {
            if (at + 2 > b.end) return std::nullopt;
            const std::uint16_t unit = u16(at);
            at += 2;
            if (unit == 0) break;
            b.key.push_back(static_cast<wchar_t>(unit));
        }
        b.valueStart = align(at);
        // Text values count UTF-16 units, binary values bytes.
        const std::size_t valueBytes = b.type == 1 ? static_cast<std::size_t>(b.valueLength) * 2 : b.valueLength;
        if (b.valueStart > b.end) b.valueStart = b.end;
        b.childrenStart = align(std::min(b.end, b.valueStart + valueBytes));
        if (b.childrenStart > b.end) b.childrenStart = b.end;
        return b;
    }

    // A value runs to its zero terminator or the end of its block.
    std::wstring text(std::size_t start, std::size_t end) const
    {
        return Text::fromUtf16le(_data + start, end - start);
    }

    // Every child advances by at least 4 bytes, so the loop ends.
    template <class Fn>
    void forEachChild(const Block& parent, Fn fn) const
    {
        for (std::size_t at = parent.childrenStart; at < parent.end;) {
            const auto child = block(at, parent.end);
            if (!child) break;
            fn(*child);
            at = align(child->end);
        }
    }

    std::uint16_t u16(std::size_t at) const
    {
        return static_cast<std::uint16_t>(_data[at] | (_data[at + 1] << 8));
    }
    std::uint32_t u32(std::size_t at) const
    {
        return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
    }

private:
    static std::size_t align(std::size_t at) { return (at + 3) & ~static_cast<std::size_t>(3); }

    const std::uint8_t* _data;
};

}  // namespace

std::optional<VersionResource> VersionResource::parse(const std::uint8_t* data, std::size_t size)
{
    BlockReader reader(data);
    const auto root = reader.block(0, size);
    if (!root || root->key != L"VS_VERSION_INFO") return std::nullopt;

    VersionResource resource;
    if (root->valueLength >= 52 && root->valueStart + 52 <= root->end &&
        reader.u32(root->valueStart) == FixedSignature) {
        const std::size_t v = root->valueStart;
        FixedFileInfo fixed;
        fixed.fileVersionMS = reader.u32(v + 8);
        fixed.fileVersionLS = reader.u32(v + 12);
        fixed.productVersionMS = reader.u32(v + 16);
        fixed.productVersionLS = reader.u32(v + 20);
        fixed.fileFlags = reader.u32(v + 28);
        fixed.fileOS = reader.u32(v + 32);
        fixed.fileType = reader.u32(v + 36);
        resource._fixed = fixed;
    }

    reader.forEachChild(*root, [&](const BlockReader::Block& child) {
        if (equalsNoCase(child.key, L"StringFileInfo")) {
            reader.forEachChild(child, [&](const BlockReader::Block& table) {
                StringTable parsed;
                parsed.key = table.key;
                // Some writers count the value in bytes; the terminator ends it either way.
                reader.forEachChild(table, [&](const BlockReader::Block& entry) {
                    parsed.strings.emplace_back(entry.key, reader.text(entry.valueStart, entry.end));
                });
                resource._tables.push_back(std::move(parsed));
            });
        } else if (equalsNoCase(child.key, L"VarFileInfo")) {
            reader.forEachChild(child, [&](const BlockReader::Block& var) {
                if (!equalsNoCase(var.key, L"Translation")) return;
                const std::size_t end = std::min(var.end, var.valueStart + var.valueLength);
                for (std::size_t p = var.valueStart; p + 4 <= end; p += 4)
                    resource._translations.push_back({reader.u16(p), reader.u16(p + 2)});
            });
        }
    });
    return resource;
}

std::optional<VersionResource> VersionResource::read(const ByteSource& source, const PeImage& image)
{
    const PeDataDirectory resources = image.directory(PeImage::ResourceDirectory);
    if (resources.address == 0 || resources.size < 16) return std::nullopt;
    // The whole resource tree must lie in the file; offsets inside it are
    // relative to its start and checked against its size.
    const auto base = image.rvaToOffset(resources.address, 16);
    if (!base) return std::nullopt;
    std::uint32_t limit = resources.size;
    if (!image.rvaToOffset(resources.address, limit)) {
        // Sizes are often rounded up past the section's data; use what is there.
        const std::uint64_t available = source.size() - *base;
        limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, available));
    }

    // Exactly three levels: type, name, language. Directory offsets are
    // followed only while they point to directories, so a loop cannot form.
    const auto type = pickEntry(source, *base, limit, 0, ResourceTypeVersion);
    if (!type || (type->target & 0x80000000u) == 0) return std::nullopt;
    const auto name = pickEntry(source, *base, limit, type->target & 0x7FFFFFFFu, 1u);
    if (!name || (name->target & 0x80000000u) == 0) return std::nullopt;
    const auto language = pickEntry(source, *base, limit, name->target & 0x7FFFFFFFu, std::nullopt);
    if (!language || (language->target & 0x80000000u) != 0) return std::nullopt;

    const std::uint32_t dataEntry = language->target;
    if (dataEntry > limit || limit - dataEntry < 16) return std::nullopt;
    std::uint32_t dataRva = 0, dataSize = 0;
    if (!source.readU32(*base + dataEntry, dataRva) || !source.readU32(*base + dataEntry + 4, dataSize))
        return std::nullopt;
    if (dataSize == 0 || dataSize > MaxVersionSize) return std::nullopt;
    const auto dataOffset = image.rvaToOffset(dataRva, dataSize);
    if (!dataOffset) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    if (!source.readBytes(*dataOffset, dataSize, bytes)) return std::nullopt;
    return parse(bytes.data(), bytes.size());
}

std::optional<VersionResource> VersionResource::read(const ByteSource& source)
{
    const auto image = PeImage::parse(source);
    if (!image) return std::nullopt;
    return read(source, *image);
}

std::optional<std::wstring> VersionResource::string(std::uint16_t language, std::uint16_t codePage,
                                                    const std::wstring& key) const
{
    wchar_t tableKey[16];
    std::swprintf(tableKey, 16, L"%04x%04x", language, codePage);
    for (const auto& table : _tables) {
        if (!equalsNoCase(table.key, tableKey)) continue;
        for (const auto& [name, value] : table.strings)
            if (equalsNoCase(name, key)) return value;
    }
    return std::nullopt;
}

}  // namespace VL::Platform
