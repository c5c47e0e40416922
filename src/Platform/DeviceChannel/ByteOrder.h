#pragma once
// Little-endian field access at explicit byte offsets, for every record that crosses the
// driver device. Records are never overlaid with structs: entries need not be aligned, and
// the host's layout must not matter.
#include <cstddef>
#include <cstdint>

namespace VL::Platform::ByteOrder {

template <class T>
inline T read(const std::uint8_t* at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value | (static_cast<T>(at[i]) << (8 * i)));
    }
    return value;
}

template <class T>
inline void write(std::uint8_t* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

inline std::uint16_t readU16(const std::uint8_t* at) { return read<std::uint16_t>(at); }
inline std::uint32_t readU32(const std::uint8_t* at) { return read<std::uint32_t>(at); }
inline std::uint64_t readU64(const std::uint8_t* at) { return read<std::uint64_t>(at); }

}  // namespace VL::Platform::ByteOrder
