#pragma once
// The bytes of the command pipe: a request is UTF-16LE text, normally followed by a zero
// character, at most kMaxRequestBytes; a reply is UTF-16LE digits without a terminator.
// Pure functions, so the decoding can be fuzzed without a socket.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VL::CommandPipe {

inline constexpr std::size_t kMaxRequestBytes = 1024;
inline constexpr std::size_t kMaxReplyBytes = 1024;
inline constexpr const wchar_t* kShutdownRequest = L"SHUTDOWN_PIPE";

// Takes the request text; the filter's result decides the reply, the handler's is ignored.
using PipeFunction = std::function<bool(const std::wstring&)>;

// The text up to the first zero character, or of all bytes when there is none; an odd last
// byte (half a character) is dropped.
std::wstring requestText(const std::uint8_t* bytes, std::size_t count);
// The text followed by its zero character.
std::vector<std::uint8_t> requestBytes(const std::wstring& text);

// The reply to one request of `count` bytes (`oversize`: longer than kMaxRequestBytes, and not
// kept): "1" when the filter takes the text (the handler is then called with it), "0" when not
// or when oversize (neither function sees it), "2" for kShutdownRequest, which also sets
// `shutdown`. Empty functions take nothing.
std::wstring answerRequest(const std::uint8_t* bytes, std::size_t count, bool oversize,
                           const PipeFunction& filter, const PipeFunction& handler, bool& shutdown);

std::vector<std::uint8_t> replyBytes(const std::wstring& reply);
// The reply read as wcstol with base 0 reads it ("0x" hexadecimal, a leading zero octal,
// else decimal; no digits give 0), kept within the 32-bit range.
int replyNumber(const std::uint8_t* bytes, std::size_t count);

}  // namespace VL::CommandPipe
