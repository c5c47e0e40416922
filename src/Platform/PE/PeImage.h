#pragma once
// The headers of a PE file (PE32 and PE32+): the file offsets of the fields
// the signature digest skips, the data directories and the section table.
// Every offset and size taken from the file is checked against the file.

#include "Platform/PE/ByteSource.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform {

struct PeSection {
    std::string name;
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
};

struct PeDataDirectory {
    std::uint32_t address = 0;  // an RVA; for the certificate table a file offset
    std::uint32_t size = 0;
};

class PeImage {
public:
    static constexpr std::size_t ResourceDirectory = 2;
    static constexpr std::size_t CertificateDirectory = 4;

    // nullopt when the bytes are not a well-formed PE file.
    static std::optional<PeImage> parse(const ByteSource& source);

    bool isPe32Plus() const { return _pe32Plus; }
    std::uint16_t machine() const { return _machine; }
    std::uint64_t checksumOffset() const { return _checksumOffset; }
    // File offset of the certificate table's directory entry; 0 when the
    // optional header has no such entry.
    std::uint64_t certificateEntryOffset() const { return _certificateEntryOffset; }
    std::uint32_t sizeOfHeaders() const { return _sizeOfHeaders; }
    const std::vector<PeSection>& sections() const { return _sections; }
    // An empty directory when absent.
    PeDataDirectory directory(std::size_t index) const;

    // File offset of count bytes at rva, nullopt when not wholly inside one
    // section's raw data (or the headers) and the file.
    std::optional<std::uint64_t> rvaToOffset(std::uint32_t rva, std::uint32_t count) const;

private:
    bool _pe32Plus = false;
    std::uint16_t _machine = 0;
    std::uint64_t _fileSize = 0;
    std::uint64_t _checksumOffset = 0;
    std::uint64_t _certificateEntryOffset = 0;
    std::uint32_t _sizeOfHeaders = 0;
    std::vector<PeDataDirectory> _directories;
    std::vector<PeSection> _sections;
};

}  // namespace VL::Platform
