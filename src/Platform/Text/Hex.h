#pragma once
// Bytes as hexadecimal text, two digits a byte, most significant digit first.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VL::Platform::Text {

enum class HexCase { Lower, Upper };

std::string toHex(const std::uint8_t* bytes, std::size_t count, HexCase letters = HexCase::Lower);
std::string toHex(const std::vector<std::uint8_t>& bytes, HexCase letters = HexCase::Lower);
// The value of one digit of either case; -1 for any other character.
int hexDigitValue(char c);
// Digits of either case, an even count; nullopt for anything else (no prefix, no spaces).
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);

}  // namespace VL::Platform::Text
