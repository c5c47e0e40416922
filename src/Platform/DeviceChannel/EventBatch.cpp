/*
 * Walks the chain of entries in a batch through their type and next fields, and builds the
 * one-entry batch that reports lost events.
 */
#include "Platform/DeviceChannel/EventBatch.h"

#include "Platform/DeviceChannel/ByteOrder.h"

namespace VL::Platform::EventBatch {

namespace {

constexpr std::size_t TypeOffset = 0;
constexpr std::size_t NextOffset = 4;
constexpr std::size_t ArgumentOffset = 36;
constexpr std::uint32_t EventsLostType = 128;

}  // namespace

bool findExecutions(const std::uint8_t* batch, std::size_t size, std::vector<std::size_t>& offsets) {
    offsets.clear();
    if (batch == nullptr) return false;
    std::size_t offset = 0;
    // Each step moves at least one header forward, so the walk ends.
    for (;;) {
        // The size test comes first so the subtraction cannot wrap; with 100 bytes the last valid
        // offset is 56.
        if (size < EntryHeaderSize || offset > size - EntryHeaderSize) return false;
        const std::uint32_t type = ByteOrder::readU32(batch + offset + TypeOffset);
        const std::uint32_t next = ByteOrder::readU32(batch + offset + NextOffset);
        if ((type & ~1u) == 2) offsets.push_back(offset);
        if (next == 0) return true;
        // `next` counts from the batch's start, not from the entry: after offset 44 it must be at
        // least 88. Offsets already found stay in the vector on failure.
        if (next < offset + EntryHeaderSize || next >= size) return false;
        offset = next;
    }
}

std::vector<std::uint8_t> lostEvents() {
    std::vector<std::uint8_t> batch(EntryHeaderSize, 0);
    batch[TypeOffset] = static_cast<std::uint8_t>(EventsLostType);
    batch[ArgumentOffset] = 1;
    return batch;
}

}  // namespace VL::Platform::EventBatch
