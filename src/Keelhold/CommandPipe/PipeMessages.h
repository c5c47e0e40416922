#pragma once
// The bytes of the command pipe: a request is UTF-16LE text, normally followed by a zero
// character, at most kMaxRequestBytes; a reply is UTF-16LE digits without a terminator.
// Pure functions, so the decoding can be fuzzed without a socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VL::CommandPipe {

inline constexpr std::size_t kMaxRequestBytes = 1024;
inline constexpr std::size_t kMaxReplyBytes = 1024;
inline constexpr const wchar_t* kShutdownRequest = L"SHUTDOWN_PIPE";

// The text up to the first zero character, or of all bytes when there is none; an odd last
// byte (half a character) is dropped.
std::wstring requestText(const std::uint8_t* bytes, std::size_t count);
// The text followed by its zero character.
std::vector<std::uint8_t> requestBytes(const std::wstring& text);

std::vector<std::uint8_t> replyBytes(const std::wstring& reply);
// The reply read as wcstol with base 0 reads it ("0x" hexadecimal, a leading zero octal,
// else decimal; no digits give 0), kept within the 32-bit range.
int replyNumber(const std::uint8_t* bytes, std::size_t count);

}  // namespace VL::CommandPipe
