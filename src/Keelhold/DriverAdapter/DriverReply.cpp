/*
 * Converts a verdict to and from its fixed record and widens a process id to eight bytes. Writer
 * and reader both drop anyOpener when block is set, so the pair cannot come out of either side
 * together.
 */
#include "Keelhold/DriverAdapter/DriverReply.h"

#include "Platform/DeviceChannel/ByteOrder.h"

namespace VL::DriverAdapter {

namespace ByteOrder = Platform::ByteOrder;

DriverReply::Bytes DriverReply::toBytes() const {
    Bytes bytes{};
    ByteOrder::write(&bytes[PROCESS_ID_OFFSET], processId);
    ByteOrder::write(&bytes[PARENT_PROCESS_ID_OFFSET], parentProcessId);
    bytes[BLOCK_OFFSET] = block ? 1 : 0;
    bytes[ANY_OPENER_OFFSET] = !block && anyOpener ? 1 : 0;
    return bytes;
}

bool DriverReply::fromBytes(const std::uint8_t* bytes, std::size_t size, DriverReply& out) {
    // Tested before the first write, so a rejected record leaves out untouched.
    if (bytes == nullptr || size != DRIVER_REPLY_SIZE) return false;
    out.processId = ByteOrder::readU64(bytes + PROCESS_ID_OFFSET);
    out.parentProcessId = ByteOrder::readU64(bytes + PARENT_PROCESS_ID_OFFSET);
    out.block = bytes[BLOCK_OFFSET] != 0;
    out.anyOpener = !out.block && bytes[ANY_OPENER_OFFSET] == 1;
    return true;
}

std::array<std::uint8_t, PROCESS_ID_INPUT_SIZE> processIdInput(std::uint32_t processId) {
    std::array<std::uint8_t, PROCESS_ID_INPUT_SIZE> bytes{};
    // The cast makes the written value fill all eight bytes, the upper four being zero.
    ByteOrder::write(bytes.data(), static_cast<std::uint64_t>(processId));
    return bytes;
}

}  // namespace VL::DriverAdapter
