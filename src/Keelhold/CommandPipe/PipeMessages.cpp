/*
 * Translates between the pipe's bytes and text, and decides the reply to a request. Client and
 * listener both build on it, so the two ends agree on the format.
 */
#include "Keelhold/CommandPipe/PipeMessages.h"

#include <climits>
#include <cwchar>

#include "Platform/Text/Utf.h"

namespace VL::CommandPipe {

std::wstring requestText(const std::uint8_t* bytes, std::size_t count)
{
    return VL::Platform::Text::fromUtf16le(bytes, count);
}

std::vector<std::uint8_t> requestBytes(const std::wstring& text)
{
    std::vector<std::uint8_t> bytes = VL::Platform::Text::toUtf16le(text);
    // One UTF-16 zero character takes two bytes, so "AB" becomes six bytes in all.
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::wstring answerRequest(const std::uint8_t* bytes, std::size_t count, bool oversize,
                           const PipeFunction& filter, const PipeFunction& handler, bool& shutdown)
{
    shutdown = false;
    if (oversize || count > kMaxRequestBytes) return L"0";
    const std::wstring text = requestText(bytes, count);
    std::wstring reply = L"0";
    if (filter && filter(text)) {
        if (handler) handler(text);
        reply = L"1";
    }
    // The shutdown text has already passed through the filter, and through the handler if it was
    // taken; the "2" then replaces either reply.
    if (text == kShutdownRequest) {
        shutdown = true;
        reply = L"2";
    }
    return reply;
}

std::vector<std::uint8_t> replyBytes(const std::wstring& reply)
{
    return VL::Platform::Text::toUtf16le(reply);
}

int replyNumber(const std::uint8_t* bytes, std::size_t count)
{
    const std::wstring text = requestText(bytes, count);
    // long is 64 bits here; the reply is read as the 32-bit long it is on the other end.
    const long number = std::wcstol(text.c_str(), nullptr, 0);
    // The range is checked before the cast, which would otherwise change the value: 3000000000
    // gives 2147483647.
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

}  // namespace VL::CommandPipe
