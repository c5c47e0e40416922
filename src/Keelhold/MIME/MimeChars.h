#pragma once
// Byte classes of the MIME grammar shared by the codecs, coders and the message tree. Only 7-bit
// bytes belong to a class; bytes of 0x80 and above are in none of them. Blanks and case come
// from the string helpers.
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <string>
#include <string_view>

// The RFC 822 specials.
inline bool mimeIsSpecial(unsigned char c)
{
    switch (c) {
    case '"': case '(': case ')': case ',': case '.': case ':': case ';':
    case '<': case '>': case '@': case '[': case ']': case '\\':
        return true;
    default:
        return false;
    }
}

// Decimal digit or upper-case A to F: the digits quoted-printable writes.
inline bool mimeIsHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// "=XX" with upper-case digits, as quoted-printable and "Q" words write a byte.
inline void mimeAppendEscaped(std::string& out, unsigned char c)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('=');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
}

inline bool mimeIsUtf8Charset(std::string_view charset)
{
    return equalsNoCaseAscii(charset, "UTF-8") || equalsNoCaseAscii(charset, "UTF8");
}
