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
// Bytes of the sequence starting at text[pos] (pos < size): a whole character, or the invalid
// part fromUtf8 turns into one U+FFFD. Never splits a valid character.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);

// UTF-16 code units, surrogate pairs above U+FFFF.
std::u16string toUtf16(std::wstring_view text);
// The units of one code point as UTF-16 memory holds it (a surrogate value stays one unit;
// above U+10FFFF counts as U+FFFD); returns how many (1 or 2).
int utf16Units(char32_t c, char16_t (&units)[2]);
// Joins valid surrogate pairs; a lone surrogate becomes U+FFFD. Zero units are kept.
std::wstring fromUtf16(const char16_t* units, std::size_t count);

// UTF-16LE bytes, no terminator.
std::vector<std::uint8_t> toUtf16le(std::wstring_view text);
// UTF-16LE bytes to code units, zero units kept; an odd last byte is ignored.
std::u16string unitsFromUtf16le(const std::uint8_t* bytes, std::size_t count);
// Stops at the first zero code unit or the end; an odd last byte is ignored. `consumed`,
// when given, gets the bytes read including the zero.
std::wstring fromUtf16le(const std::uint8_t* bytes, std::size_t count,
                         std::size_t* consumed = nullptr);

}  // namespace VL::Platform::Text
