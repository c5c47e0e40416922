#pragma once
// Byte classes and ASCII case helpers shared by the MIME codecs, coders and the message tree.
// Only 7-bit bytes belong to a class; bytes of 0x80 and above are in none of them.
#include <cstddef>
#include <string_view>

inline bool mimeIsWhite(unsigned char c)
{
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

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

inline unsigned char mimeLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

inline bool mimeEqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (mimeLower(static_cast<unsigned char>(a[i])) != mimeLower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

inline bool mimeStartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && mimeEqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Orders names ASCII case-insensitively (registry keys).
struct MimeNoCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const
    {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char x = mimeLower(static_cast<unsigned char>(a[i]));
            const unsigned char y = mimeLower(static_cast<unsigned char>(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

inline bool mimeIsUtf8Charset(std::string_view charset)
{
    return mimeEqualsNoCase(charset, "UTF-8") || mimeEqualsNoCase(charset, "UTF8");
}

// Length of the UTF-8 character that starts at text[pos]: the lead byte and the continuation
// bytes that follow it, at most as many as the lead byte announces. Anything that is not a
// well-formed start counts as one byte, so a broken sequence never swallows good bytes.
inline std::size_t mimeUtf8CharLength(std::string_view text, std::size_t pos)
{
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    std::size_t expected = 1;
    if (lead >= 0xF0 && lead <= 0xF7)
        expected = 4;
    else if (lead >= 0xE0)
        expected = (lead <= 0xEF) ? 3 : 1;
    else if (lead >= 0xC0)
        expected = 2;
    std::size_t length = 1;
    while (length < expected && pos + length < text.size() &&
           (static_cast<unsigned char>(text[pos + length]) & 0xC0) == 0x80)
        ++length;
    return length;
}
