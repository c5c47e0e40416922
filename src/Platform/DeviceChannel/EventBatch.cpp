#include "Platform/DeviceChannel/EventBatch.h"

namespace VL::Platform::EventBatch {

namespace {

constexpr std::size_t TypeOffset = 0;
constexpr std::size_t NextOffset = 4;
constexpr std::size_t ArgumentOffset = 36;
constexpr std::uint32_t EventsLostType = 128;

std::uint32_t readU32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

}  // namespace

std::uint64_t readU64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

void writeU64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool findExecutions(const std::uint8_t* batch, std::size_t size, std::vector<std::size_t>& offsets) {
    offsets.clear();
    if (batch == nullptr) return false;
    std::size_t offset = 0;
    // Each step moves at least one header forward, so the walk ends.
    for (;;) {
        if (size < EntryHeaderSize || offset > size - EntryHeaderSize) return false;
        const std::uint32_t type = readU32(batch + offset + TypeOffset);
        const std::uint32_t next = readU32(batch + offset + NextOffset);
        if ((type & ~1u) == 2) offsets.push_back(offset);
        if (next == 0) return true;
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
