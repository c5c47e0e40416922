/*
 * Turns the raw item a client wrote into values the request thread can act on. copyClientRequest
 * makes the copy, and the other functions work on text alone: one finds the message id, one puts
 * the user key in front, one splits a start request into command line and flags. Numbers out of
 * range are clamped instead of refused.
 */
#include "Keelhold/MsgMaster/ClientRequest.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <limits>

namespace {

// wcstoul as a 32-bit Windows DWORD conversion gives it: out of range reads as all ones.
std::uint32_t toUInt32(const std::wstring& field)
{
    wchar_t* end = nullptr;
    errno = 0;
    // Read at 64 bits so that a value just past 32 bits is noticed: 4294967296 gives 4294967295. A
    // field without digits gives 0.
    const unsigned long long value = std::wcstoull(field.c_str(), &end, 10);
    if (errno == ERANGE || value > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

}  // namespace

ClientRequest copyClientRequest(const SharedMemItem& item)
{
    ClientRequest request;
    std::memcpy(&request.opcode, &item.opcode, sizeof request.opcode);
    std::memcpy(&request.value, &item.value, sizeof request.value);
    std::memcpy(&request.processId, &item.processId, sizeof request.processId);
    request.text = takeItemText(item);
    return request;
}

std::int32_t messageIdOf(const std::wstring& text)
{
    MsgProtocol message;
    message.setText(text);
    const std::wstring field = message.nextToken();
    // As a 32-bit long converts: out of range reads as the nearest end.
    const long long value = std::wcstoll(field.c_str(), nullptr, 10);
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

MsgProtocol forwardedMessage(const std::wstring& key, const std::wstring& text)
{
    MsgProtocol message;
    message.appendString(key);
    message.appendString(text);
    return message;
}

NewProcessRequest parseNewProcessRequest(const std::wstring& text)
{
    NewProcessRequest request;
    const std::size_t tab = text.find(L'\t');
    request.commandLine = text.substr(0, tab);
    // Without a TAB the substr above has taken the whole text, and flags stays 0.
    if (tab == std::wstring::npos) return request;
    MsgProtocol message;
    message.setText(text);
    // For "prog", TAB, "16" the TAB is at index 4, so reading starts at 5 and flags becomes 16.
    message.setReadPosition(tab + 1);
    request.flags = toUInt32(message.nextToken());
    return request;
}
