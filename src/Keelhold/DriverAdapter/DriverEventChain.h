#pragma once
// Walks the chain of entries in an event buffer by nextEntryOffset, counted from the start of
// the buffer. The buffer comes from outside the service, so every entry is checked before it
// is read: its header must lie within the buffer, a next offset must move past the entry's
// header, and a path must end with a terminator before the next entry (or the end of the
// buffer). The first entry that fails ends the walk and marks the chain malformed; the
// caller treats that as lost events.
#include <cstddef>
#include <cstdint>

#include "Keelhold/DriverAdapter/DriverEventEntry.h"

namespace VL::DriverAdapter {

class DriverEventChain {
public:
    enum class Fault {
        None,
        HeaderOutOfBounds,    // the entry's 44-byte header reaches past the buffer
        NextNotForward,       // nextEntryOffset does not lie past the entry's header
        NextOutOfBounds,      // nextEntryOffset points past the buffer
        PathUnterminated,     // no terminator before the next entry or the buffer's end
    };

    DriverEventChain(const std::uint8_t* buffer, std::size_t size);

    // Reads the next entry into `entry` (deviceNameLength already checked). False at the end of
    // the chain or at a malformed entry; fault() tells which.
    bool next(DriverEventEntry& entry);

    Fault fault() const { return _fault; }
    bool malformed() const { return _fault != Fault::None; }
    // Buffer offset of the entry that was rejected.
    std::size_t faultOffset() const { return _faultOffset; }
    // Short English reason for the log line.
    static const char* describe(Fault fault);

    // Offset of the entry last returned by next().
    std::size_t currentOffset() const { return _current; }

private:
    bool reject(Fault fault, std::size_t offset);

    const std::uint8_t* _buffer;
    std::size_t _size;
    std::size_t _offset = 0;
    std::size_t _current = 0;
    bool _done = false;
    Fault _fault = Fault::None;
    std::size_t _faultOffset = 0;
};

}  // namespace VL::DriverAdapter
