#pragma once
// The input of IOCTL_REPLY: the verdict for one execution request, 24 bytes.
#include <array>
#include <cstddef>
#include <cstdint>

#include "Keelhold/DriverAdapter/DriverProtocol.h"

namespace VL::DriverAdapter {

struct DriverReply {
    static constexpr std::size_t PROCESS_ID_OFFSET = 0;
    static constexpr std::size_t PARENT_PROCESS_ID_OFFSET = 8;
    static constexpr std::size_t BLOCK_OFFSET = 16;
    // A byte of the reserved ones, of this system's own driver: 1 when the allow holds for
    // every opener of the file, so the driver may let the kernel answer its later opens; 0
    // (what a service that does not know it sends) never lets it.
    static constexpr std::size_t ANY_OPENER_OFFSET = 17;

    using Bytes = std::array<std::uint8_t, DRIVER_REPLY_SIZE>;

    std::uint64_t processId = 0;
    std::uint64_t parentProcessId = 0;
    bool block = false;
    bool anyOpener = false;  // only with an allow

    // The other reserved bytes are sent as zeros.
    Bytes toBytes() const;
    // False when `size` is not 24. A nonzero block byte reads as block; only the value 1 of
    // the any-opener byte counts, and never with a block.
    static bool fromBytes(const std::uint8_t* bytes, std::size_t size, DriverReply& out);
};

static_assert(DriverReply::BLOCK_OFFSET + 1 + 7 == DRIVER_REPLY_SIZE);

// The 8-byte input of IOCTL_PROTECT_PROCESS and IOCTL_REPORT_OPEN_FILES_PID: the 32-bit
// process id zero-extended.
std::array<std::uint8_t, PROCESS_ID_INPUT_SIZE> processIdInput(std::uint32_t processId);

}  // namespace VL::DriverAdapter
