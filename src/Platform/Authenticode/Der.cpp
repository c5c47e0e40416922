/*
 * Reads one DER item without copying: the returned content points into the caller's buffer, which
 * must outlive the item.
 */
#include "Platform/Authenticode/Der.h"

namespace VL::Platform::Der {

std::optional<Item> read(const std::uint8_t* data, std::size_t size)
{
    if (!data || size < 2) return std::nullopt;
    Item item;
    item.tag = data[0];
    if ((item.tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags are not used here
    std::size_t at = 1;
    std::size_t length = data[at++];
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7F;
        // Refuses the indefinite form (0x80) and lengths of more than 4 bytes.
        if (bytes == 0 || bytes > 4 || at + bytes > size) return std::nullopt;
        length = 0;
        // Big-endian: 30 82 01 0A gives length 266 and totalLength 270.
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | data[at++];
    }
    if (length > size - at) return std::nullopt;
    item.content = data + at;
    item.length = length;
    item.totalLength = at + length;
    return item;
}

}  // namespace VL::Platform::Der
