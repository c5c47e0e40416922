#pragma once
// One entry of the event buffer: a 44-byte header and, for execution, file-open and rename
// entries, a NUL-terminated UTF-16 path. Read and written at explicit offsets.
//
// Byte 43, which the protocol reserves, tells on an execution entry what its image is to the
// process: 0 its main image (a program start), 1 a module mapped into the running process (a
// shared object, or a program the loader maps). The stand-in driver sets it; a driver that
// leaves the byte zero sends every request as a main image.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Keelhold/DriverAdapter/DriverProtocol.h"

namespace VL::DriverAdapter {

struct DriverEventEntry {
    static constexpr std::size_t REQUEST_TYPE_OFFSET = 0;
    static constexpr std::size_t NEXT_ENTRY_OFFSET = 4;
    static constexpr std::size_t PROCESS_ID_OFFSET = 8;
    static constexpr std::size_t PARENT_PROCESS_ID_OFFSET = 16;
    static constexpr std::size_t FILE_HANDLE_OFFSET = 24;
    static constexpr std::size_t REPORT_FOR_PROCESS_OFFSET = 32;
    static constexpr std::size_t ARGUMENT_OFFSET = 36;
    static constexpr std::size_t DEVICE_NAME_LENGTH_OFFSET = 40;
    static constexpr std::size_t IS_REMOTE_OFFSET = 42;
    static constexpr std::size_t MODULE_OFFSET = 43;
    static constexpr std::size_t PATH_OFFSET = 44;

    std::uint32_t requestType = 0;
    std::uint32_t nextEntryOffset = 0;
    std::uint64_t processId = 0;
    std::uint64_t parentProcessId = 0;
    std::uint64_t fileHandle = 0;
    std::uint32_t reportForProcess = 0;
    std::uint32_t argument = 0;
    std::uint16_t deviceNameLength = 0;
    std::uint8_t isRemote = 0;
    std::uint8_t module = 0;  // execution entries: 1 when the image is a module
    // Decoded only for the types that carry a path (carriesPath).
    std::wstring path;

    // Bytes this entry takes when written: the header, plus the path and its terminator for
    // the types that carry one.
    std::size_t encodedSize() const;

    // Appends the entry to `out`, with nextEntryOffset as set in the record.
    void append(std::vector<std::uint8_t>& out) const;

    // A device-part length is usable when it is even, lies within the path and is followed by
    // "\" or the end of the path. Anything else is treated as 0 (not given).
    static std::uint16_t checkedDeviceNameLength(std::uint16_t length, const std::wstring& path);
};

static_assert(DriverEventEntry::PATH_OFFSET == EVENT_ENTRY_HEADER_SIZE);
static_assert(DriverEventEntry::IS_REMOTE_OFFSET + 2 == EVENT_ENTRY_HEADER_SIZE);
static_assert(DriverEventEntry::MODULE_OFFSET + 1 == EVENT_ENTRY_HEADER_SIZE);

}  // namespace VL::DriverAdapter
