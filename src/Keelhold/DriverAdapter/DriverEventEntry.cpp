/*
 * Writes one event entry as bytes and vets the device-part length of a path. encodedSize and
 * append both ask carriesPath whether text follows the header, so the computed size matches what
 * is appended. Changing one means changing the other.
 */
#include "Keelhold/DriverAdapter/DriverEventEntry.h"

#include "Platform/DeviceChannel/ByteOrder.h"
#include "Platform/Text/Utf.h"

namespace VL::DriverAdapter {

namespace ByteOrder = Platform::ByteOrder;

std::size_t DriverEventEntry::encodedSize() const {
    if (!carriesPath(requestType)) return EVENT_ENTRY_HEADER_SIZE;
    return EVENT_ENTRY_HEADER_SIZE + Platform::Text::toUtf16le(path).size() + 2;
}

void DriverEventEntry::append(std::vector<std::uint8_t>& out) const {
    const std::size_t start = out.size();
    out.resize(start + EVENT_ENTRY_HEADER_SIZE, 0);
    // Taken after the resize, since growing the vector may move its storage. The insert below may
    // move it again, so header fields are written first.
    std::uint8_t* at = out.data() + start;
    ByteOrder::write(at + REQUEST_TYPE_OFFSET, requestType);
    ByteOrder::write(at + NEXT_ENTRY_OFFSET, nextEntryOffset);
    ByteOrder::write(at + PROCESS_ID_OFFSET, processId);
    ByteOrder::write(at + PARENT_PROCESS_ID_OFFSET, parentProcessId);
    ByteOrder::write(at + FILE_HANDLE_OFFSET, fileHandle);
    ByteOrder::write(at + REPORT_FOR_PROCESS_OFFSET, reportForProcess);
    ByteOrder::write(at + ARGUMENT_OFFSET, argument);
    ByteOrder::write(at + DEVICE_NAME_LENGTH_OFFSET, deviceNameLength);
    at[IS_REMOTE_OFFSET] = isRemote;
    at[MODULE_OFFSET] = module;
    if (carriesPath(requestType)) {
        std::vector<std::uint8_t> text = Platform::Text::toUtf16le(path);
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
        out.push_back(0);
    }
}

std::uint16_t DriverEventEntry::checkedDeviceNameLength(std::uint16_t length,
                                                        const std::wstring& path) {
    if (length == 0 || length % 2 != 0) return 0;
    // The length counts UTF-16 bytes; device names are plain ASCII, so a character per unit.
    const std::size_t chars = length / 2;
    if (chars > path.size()) return 0;
    // The length must end on a path component. For \Device\X\a, 18 bytes give index 9, a
    // backslash, and 18 is returned; 16 give index 8, the X, and the result is 0.
    if (chars < path.size() && path[chars] != L'\\') return 0;
    return length;
}

}  // namespace VL::DriverAdapter
