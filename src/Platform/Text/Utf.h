#pragma once
// The one Unicode codec of the system: wide text (one character per code point) to and from
// UTF-8 and UTF-16. Characters that are not Unicode scalar values (lone surrogates, values
// above U+10FFFF) become U+FFFD on the way out; invalid input becomes U+FFFD on the way in,
// one per maximal invalid subpart.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VL::Platform::Text {

std::string toUtf8(std::wstring_view text);
// `valid`, when given, tells whether the input held no invalid sequence.
std::wstring fromUtf8(std::string_view text, bool* valid = nullptr);

// UTF-16 code units, surrogate pairs above U+FFFF.
std::u16string toUtf16(std::wstring_view text);
// Joins valid surrogate pairs; a lone surrogate becomes U+FFFD. Zero units are kept.
std::wstring fromUtf16(const char16_t* units, std::size_t count);

// UTF-16LE bytes, no terminator.
std::vector<std::uint8_t> toUtf16le(std::wstring_view text);
// Stops at the first zero code unit or the end; an odd last byte is ignored. `consumed`,
// when given, gets the bytes read including the zero.
std::wstring fromUtf16le(const std::uint8_t* bytes, std::size_t count,
                         std::size_t* consumed = nullptr);

}  // namespace VL::Platform::Text
