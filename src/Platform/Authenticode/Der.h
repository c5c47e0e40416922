#pragma once
// A bounds-checked reader of DER tag-length-value items (definite lengths
// only, as DER requires).

#include <cstddef>
#include <cstdint>
#include <optional>

namespace VL::Platform::Der {

struct Item {
    std::uint8_t tag = 0;
    const std::uint8_t* content = nullptr;
    std::size_t length = 0;
    std::size_t totalLength = 0;  // header plus content
};

// The item at the start of [data, data + size), nullopt when malformed.
std::optional<Item> read(const std::uint8_t* data, std::size_t size);

constexpr std::uint8_t Sequence = 0x30;
constexpr std::uint8_t ObjectId = 0x06;
constexpr std::uint8_t OctetString = 0x04;

}  // namespace VL::Platform::Der
