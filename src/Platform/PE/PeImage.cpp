/*
 * Reads the headers of a PE file once into a PeImage, which then answers directory and address
 * lookups from its own fields without touching the source again. Parsing walks from the DOS header
 * to the PE signature, the COFF header, the optional header, the data directories and the section
 * table, each position being derived from the one before. A failed read or check on the way gives
 * up the whole image, so a caller gets no half-filled one.
 */
#include "Platform/PE/PeImage.h"

namespace VL::Platform {

namespace {

constexpr std::uint16_t DosMagic = 0x5A4D;       // "MZ"
constexpr std::uint32_t PeSignature = 0x00004550; // "PE\0\0"
constexpr std::uint16_t Pe32Magic = 0x10B;
constexpr std::uint16_t Pe32PlusMagic = 0x20B;
constexpr std::uint16_t MaxSections = 96;         // the loader's own limit
constexpr std::uint32_t MaxDirectories = 16;

}  // namespace

std::optional<PeImage> PeImage::parse(const ByteSource& source)
{
    PeImage image;
    image._fileSize = source.size();

    std::uint16_t dosMagic = 0;
    std::uint32_t peOffset = 0;
    if (!source.readU16(0, dosMagic) || dosMagic != DosMagic) return std::nullopt;
    // The field at 0x3C locates the PE header. It must lie past the 64-byte DOS header and on a
    // 4-byte boundary.
    if (!source.readU32(0x3C, peOffset) || peOffset < 0x40 || (peOffset & 3) != 0) return std::nullopt;

    std::uint32_t signature = 0;
    if (!source.readU32(peOffset, signature) || signature != PeSignature) return std::nullopt;
    // Widened before the addition, so that an offset near the 32-bit limit cannot wrap round to
    // the start of the file.
    const std::uint64_t coff = static_cast<std::uint64_t>(peOffset) + 4;
    std::uint16_t sectionCount = 0, optionalSize = 0;
    if (!source.readU16(coff, image._machine) || !source.readU16(coff + 2, sectionCount) ||
        !source.readU16(coff + 16, optionalSize))
        return std::nullopt;
    if (sectionCount > MaxSections) return std::nullopt;

    const std::uint64_t optional = coff + 20;
    std::uint16_t magic = 0;
    if (!source.readU16(optional, magic)) return std::nullopt;
    if (magic == Pe32PlusMagic) image._pe32Plus = true;
    else if (magic != Pe32Magic) return std::nullopt;

    // In PE32+ the count sits 16 bytes later, because the four stack and heap sizes before it take
    // 8 bytes each instead of 4.
    const std::uint64_t countField = optional + (image._pe32Plus ? 108 : 92);
    const std::uint64_t directoriesStart = countField + 4;
    // The declared optional header must reach past the count field, so it needs at least 96 bytes
    // in PE32 or 112 in PE32+, and must lie wholly in the file.
    if (directoriesStart > optional + optionalSize || !source.contains(optional, optionalSize)) return std::nullopt;

    // The checksum and the header size before it have the same offsets in both formats; the
    // layouts drift apart only after them.
    image._checksumOffset = optional + 64;
    if (!source.readU32(optional + 60, image._sizeOfHeaders)) return std::nullopt;

    std::uint32_t directoryCount = 0;
    if (!source.readU32(countField, directoryCount)) return std::nullopt;
    if (directoryCount > MaxDirectories) directoryCount = MaxDirectories;
    // Only the entries that fit in the optional header count.
    const std::uint64_t room = (optional + optionalSize - directoriesStart) / 8;
    // A PE32 optional header of 120 bytes leaves (120 - 96) / 8 = 3 entries even if the count
    // field says 16; directory 4 is then absent.
    if (directoryCount > room) directoryCount = static_cast<std::uint32_t>(room);
    for (std::uint32_t i = 0; i < directoryCount; ++i) {
        PeDataDirectory entry;
        if (!source.readU32(directoriesStart + i * 8, entry.address) ||
            !source.readU32(directoriesStart + i * 8 + 4, entry.size))
            return std::nullopt;
        image._directories.push_back(entry);
    }
    // Needs at least five entries; otherwise the offset keeps its 0, which means no entry.
    if (directoryCount > CertificateDirectory) image._certificateEntryOffset = directoriesStart + CertificateDirectory * 8;

    // The table follows the declared size of the optional header, not the last directory read, so
    // unused space between them is skipped.
    const std::uint64_t sectionTable = optional + optionalSize;
    if (!source.contains(sectionTable, static_cast<std::uint64_t>(sectionCount) * 40)) return std::nullopt;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        const std::uint64_t at = sectionTable + static_cast<std::uint64_t>(i) * 40;
        // A name of 8 characters has no terminator in the file; the ninth byte stays zero and ends
        // the string.
        char name[9] = {};
        PeSection section;
        if (!source.read(at, name, 8) || !source.readU32(at + 8, section.virtualSize) ||
            !source.readU32(at + 12, section.virtualAddress) || !source.readU32(at + 16, section.rawSize) ||
            !source.readU32(at + 20, section.rawOffset))
            return std::nullopt;
        section.name = name;
        image._sections.push_back(std::move(section));
    }
    return image;
}

PeDataDirectory PeImage::directory(std::size_t index) const
{
    return index < _directories.size() ? _directories[index] : PeDataDirectory{};
}

// With a section at address 0x2000, raw offset 0x600 and raw size 0x400, 16 bytes at rva 0x2010
// end at 0x2020, inside 0x2400, and map to 0x610.
std::optional<std::uint64_t> PeImage::rvaToOffset(std::uint32_t rva, std::uint32_t count) const
{
    // A 64-bit sum, since rva + count may exceed 32 bits and would otherwise wrap below the
    // section's end.
    const std::uint64_t end = static_cast<std::uint64_t>(rva) + count;
    for (const auto& section : _sections) {
        const std::uint64_t start = section.virtualAddress;
        const std::uint64_t span = section.rawSize;  // only bytes present in the file
        if (rva < start || end > start + span) continue;
        const std::uint64_t offset = static_cast<std::uint64_t>(section.rawOffset) + (rva - start);
        // The first section that covers the range decides: if its data lies outside the file,
        // later sections are not tried.
        if (offset > _fileSize || count > _fileSize - offset) return std::nullopt;
        return offset;
    }
    // Headers are mapped at the image base unchanged, so there an rva is its own file offset.
    if (end <= _sizeOfHeaders && end <= _fileSize) return rva;
    return std::nullopt;
}

}  // namespace VL::Platform
