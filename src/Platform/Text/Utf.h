#pragma once
// Small Unicode conversions for the platform layer (which does not use the application's
// string helpers). Characters that are not Unicode scalar values become U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VL::Platform::Text {

std::string toUtf8(const std::wstring& text);
// Invalid sequences become U+FFFD; `valid`, when given, tells whether there were none.
std::wstring fromUtf8(const std::string& text, bool* valid = nullptr);

// UTF-16LE bytes, surrogate pairs above U+FFFF, no terminator.
std::vector<std::uint8_t> toUtf16le(const std::wstring& text);
// Stops at the first zero code unit or the end; an odd last byte is ignored; lone
// surrogates become U+FFFD. `consumed`, when given, gets the bytes read including the zero.
std::wstring fromUtf16le(const std::uint8_t* bytes, std::size_t count,
                         std::size_t* consumed = nullptr);

}  // namespace VL::Platform::Text
