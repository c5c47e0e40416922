/*
 * Walks a batch of driver events in a raw byte buffer and turns it into entries one by one. The
 * caller repeats next() until it returns false and then asks malformed() whether that was the end
 * or a fault. Offsets come from the buffer itself, so each is checked before it is followed. The
 * first fault ends the walk for good, while entries returned earlier stay valid.
 */
#include "Keelhold/DriverAdapter/DriverEventChain.h"

#include "Platform/DeviceChannel/ByteOrder.h"
#include "Platform/Text/Utf.h"

namespace VL::DriverAdapter {

namespace ByteOrder = Platform::ByteOrder;

// Keeps only the pointer, so the buffer must outlive the chain. A null buffer counts as size 0,
// which next() reports as a fault, not as an empty batch.
DriverEventChain::DriverEventChain(const std::uint8_t* buffer, std::size_t size)
    : _buffer(buffer), _size(buffer == nullptr ? 0 : size) {}

bool DriverEventChain::reject(Fault fault, std::size_t offset) {
    _fault = fault;
    _faultOffset = offset;
    _done = true;
    return false;
}

// The entry may be partly filled when this returns false, so it must not be used then.
bool DriverEventChain::next(DriverEventEntry& entry) {
    if (_done) return false;
    const std::size_t offset = _offset;
    // The size is tested first because the unsigned subtraction would wrap for a buffer smaller
    // than a header.
    if (_size < EVENT_ENTRY_HEADER_SIZE || offset > _size - EVENT_ENTRY_HEADER_SIZE) {
        return reject(Fault::HeaderOutOfBounds, offset);
    }
    const std::uint8_t* at = _buffer + offset;
    const std::uint32_t nextOffset = ByteOrder::readU32(at + DriverEventEntry::NEXT_ENTRY_OFFSET);
    if (nextOffset != 0) {
        // Offsets count from the start of the buffer. Demanding at least a full header of progress
        // rules out overlaps and endless loops.
        if (nextOffset < offset + EVENT_ENTRY_HEADER_SIZE) {
            return reject(Fault::NextNotForward, offset);
        }
        if (nextOffset >= _size) return reject(Fault::NextOutOfBounds, offset);
    }

    // Callers reuse one entry, so values of the previous one must go.
    entry = DriverEventEntry{};
    entry.requestType = ByteOrder::readU32(at + DriverEventEntry::REQUEST_TYPE_OFFSET);
    entry.nextEntryOffset = nextOffset;
    entry.processId = ByteOrder::readU64(at + DriverEventEntry::PROCESS_ID_OFFSET);
    entry.parentProcessId = ByteOrder::readU64(at + DriverEventEntry::PARENT_PROCESS_ID_OFFSET);
    entry.fileHandle = ByteOrder::readU64(at + DriverEventEntry::FILE_HANDLE_OFFSET);
    entry.reportForProcess = ByteOrder::readU32(at + DriverEventEntry::REPORT_FOR_PROCESS_OFFSET);
    entry.argument = ByteOrder::readU32(at + DriverEventEntry::ARGUMENT_OFFSET);
    entry.deviceNameLength = ByteOrder::readU16(at + DriverEventEntry::DEVICE_NAME_LENGTH_OFFSET);
    entry.isRemote = at[DriverEventEntry::IS_REMOTE_OFFSET];
    // Only this system's own driver marks modules, with 1; any other value is of no meaning.
    entry.module = at[DriverEventEntry::MODULE_OFFSET] == 1 ? 1 : 0;

    if (carriesPath(entry.requestType)) {
        // The path belongs to this entry only: it must end before the next one starts.
        const std::size_t pathStart = offset + EVENT_ENTRY_HEADER_SIZE;
        const std::size_t pathLimit = nextOffset != 0 ? nextOffset : _size;
        std::size_t terminator = pathStart;
        // Looks for a zero 16-bit unit in steps of two: for 61 00 62 00 00 00 it stops at byte 4,
        // and four bytes are converted.
        while (terminator + 1 < pathLimit &&
               (_buffer[terminator] != 0 || _buffer[terminator + 1] != 0)) {
            terminator += 2;
        }
        if (terminator + 1 >= pathLimit) return reject(Fault::PathUnterminated, offset);
        entry.path = Platform::Text::fromUtf16le(_buffer + pathStart, terminator - pathStart);
        if (requestKind(entry.requestType) == REQUEST_EXECUTE) {
            entry.deviceNameLength =
                DriverEventEntry::checkedDeviceNameLength(entry.deviceNameLength, entry.path);
        }
    }

    _current = offset;
    // The last entry is still returned with true; the following call ends the walk without a
    // fault.
    if (nextOffset == 0) {
        _done = true;
    } else {
        _offset = nextOffset;
    }
    return true;
}

const char* DriverEventChain::describe(Fault fault) {
    switch (fault) {
        case Fault::None: return "no fault";
        case Fault::HeaderOutOfBounds: return "entry header reaches past the event buffer";
        case Fault::NextNotForward: return "next entry offset does not move forward";
        case Fault::NextOutOfBounds: return "next entry offset lies past the event buffer";
        case Fault::PathUnterminated: return "entry path has no terminator within its entry";
    }
    // Reached only by a value outside the enumerators listed above.
    return "unknown fault";
}

}  // namespace VL::DriverAdapter
