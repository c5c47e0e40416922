/*
 * Builds and reads one wide string of separator-joined fields. The append methods turn their
 * argument into characters and end in appendField, which alone decides whether a separator goes in
 * front. The readers walk the same string by a read position that appending does not move. setText
 * replaces the string and restarts the reading, and later appends continue the replaced text.
 */
#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"

#include <algorithm>
#include <cwchar>

namespace {

constexpr std::size_t kReservedCapacity = 1024;
constexpr std::size_t kNumberBuffer = 256;

}  // namespace

MsgProtocol::MsgProtocol() : _separator(L"\t") { _text.reserve(kReservedCapacity); }

void MsgProtocol::appendField(const wchar_t* text, std::size_t length) {
    // The flag decides, not the text's length: after an empty first field the text is still empty,
    // yet appending "a" next gives a separator and then "a".
    const std::size_t separatorLength = _empty ? 0 : _separator.size();
    // Doubling once keeps a run of ordinary appends from reallocating at every step.
    if (_text.capacity() - _text.size() < separatorLength + length) _text.reserve(_text.capacity() * 2);
    if (_empty)
        _empty = false;
    else
        _text += _separator;
    if (length > 0) _text.append(text, length);
}

MsgProtocol& MsgProtocol::appendString(const wchar_t* text, std::int32_t length) {
    if (text == nullptr) {
        appendField(nullptr, 0);
        return *this;
    }
    const std::size_t count = length < 0 ? std::wcslen(text) : static_cast<std::size_t>(length);
    appendField(text, count);
    return *this;
}

MsgProtocol& MsgProtocol::appendInt(std::int32_t value) {
    wchar_t buffer[kNumberBuffer];
    const int written = std::swprintf(buffer, kNumberBuffer, L"%d", value);
    // A failed conversion still appends an empty field, so the fields after it keep their places.
    appendField(buffer, written > 0 ? static_cast<std::size_t>(written) : 0);
    return *this;
}

MsgProtocol& MsgProtocol::appendUInt(std::uint32_t value) {
    wchar_t buffer[kNumberBuffer];
    const int written = std::swprintf(buffer, kNumberBuffer, L"%u", value);
    appendField(buffer, written > 0 ? static_cast<std::size_t>(written) : 0);
    return *this;
}

MsgProtocol& MsgProtocol::nextToken(wchar_t (&buffer)[kTokenBuffer]) {
    constexpr std::size_t kMaxCharacters = kTokenBuffer - 1;
    // A read position set past the end reads as the end, never as an index out of the text.
    if (_readPosition >= _text.size()) {
        buffer[0] = L'\0';
        return *this;
    }
    const std::size_t position = static_cast<std::size_t>(_readPosition);
    // With "12", TAB, "abc" the first read finds the separator at 2, copies two characters and
    // moves to 3; the second finds none, copies "abc" and moves to 6, the end.
    const std::size_t found = _text.find(_separator, position);
    const std::size_t end = found == std::wstring::npos ? _text.size() : found;
    const std::size_t count = std::min(end - position, kMaxCharacters);
    _text.copy(buffer, count, position);
    buffer[count] = L'\0';
    _readPosition = found == std::wstring::npos ? _text.size() : found + _separator.size();
    return *this;
}

std::wstring MsgProtocol::nextToken() {
    wchar_t buffer[kTokenBuffer];
    nextToken(buffer);
    return buffer;
}

void MsgProtocol::setText(const std::wstring& text) {
    _text = text;
    if (_text.capacity() < kReservedCapacity) _text.reserve(kReservedCapacity);
    _readPosition = 0;
    _empty = _text.empty();
}
