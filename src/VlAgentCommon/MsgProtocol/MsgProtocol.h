#pragma once
// The message text that crosses between the service, the tray program and the scanner:
// fields joined by a one-character separator (TAB unless replaced before the first append),
// numbers as decimal text, read back field by field from a read position. A field read with
// nextToken is cut to 19 characters (the rest of it is skipped); longer fields are cut from
// text() by the reader itself, starting at readPosition().
// In memory the text is a wide string; the shared-memory block carries it as UTF-16.
#include <cstddef>
#include <cstdint>
#include <string>

class MsgProtocol {
public:
    static constexpr std::size_t kTokenBuffer = 20;   // 19 characters and the terminator

    MsgProtocol();
    virtual ~MsgProtocol() = default;
    MsgProtocol(const MsgProtocol&) = default;
    MsgProtocol& operator=(const MsgProtocol&) = default;

    // length -1: up to the terminating zero. A null text appends an empty field.
    MsgProtocol& appendString(const wchar_t* text, std::int32_t length = -1);
    MsgProtocol& appendString(const std::wstring& text) { return appendString(text.c_str(), static_cast<std::int32_t>(text.size())); }
    MsgProtocol& appendInt(std::int32_t value);
    MsgProtocol& appendUInt(std::uint32_t value);
    // Copies the next field (at most 19 characters, zero-terminated) into buffer.
    MsgProtocol& nextToken(wchar_t (&buffer)[kTokenBuffer]);
    // The next field as a std::wstring, cut exactly as nextToken cuts it.
    std::wstring nextToken();

    // Replaces the separator; only before the first append.
    void setSeparator(wchar_t separator) { _separator = std::wstring(1, separator); }
    // Replaces the text (a received message): read position 0, empty flag as the text is empty.
    void setText(const std::wstring& text);

    const std::wstring& text() const { return _text; }
    std::size_t length() const { return _text.size(); }
    std::uint64_t readPosition() const { return _readPosition; }
    void setReadPosition(std::uint64_t position) { _readPosition = position; }
    const std::wstring& separator() const { return _separator; }

private:
    void appendField(const wchar_t* text, std::size_t length);

    std::wstring _separator;
    std::wstring _text;
    std::uint64_t _readPosition = 0;
    bool _empty = true;
};
