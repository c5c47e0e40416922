/*
 * Converts bytes to hexadecimal text and back. Both toHex forms share one loop, and fromHex takes
 * the text in pairs through hexDigitValue, giving either all the bytes or none.
 */
#include "Platform/Text/Hex.h"

namespace VL::Platform::Text {

std::string toHex(const std::uint8_t* bytes, std::size_t count, HexCase letters)
{
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // The high half goes first: 0x2F becomes "2f" in lower case.
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string toHex(const std::vector<std::uint8_t>& bytes, HexCase letters)
{
    return toHex(bytes.data(), bytes.size(), letters);
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text)
{
    // An odd count is refused up front, which also keeps text[i + 1] in range below. Empty text
    // passes and gives an empty vector, not nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        // One bad digit discards the bytes gathered so far.
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

}  // namespace VL::Platform::Text
