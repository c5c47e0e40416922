#pragma once
// Text conversions, path, list, UUID and date helpers used by every program.
// Wide text is std::wstring (one character per Unicode code point on Linux). Every boundary
// that is UTF-16 on the wire (databases, shared memory, pipe and driver records, temporary
// files) goes through toUtf16/fromUtf16 or the UTF-16LE byte forms.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// --- Unicode conversions -------------------------------------------------------------------

// Wide to UTF-8. Characters that are not Unicode scalar values (lone surrogates, above
// U+10FFFF) become U+FFFD. Like the terminated form, the string form stops at the first zero.
std::string toUtf8(const wchar_t* text);
std::string toUtf8(const std::wstring& text);

// UTF-8 to wide. Invalid sequences (overlong forms, surrogates, above U+10FFFF, cut-off
// sequences, stray bytes) become U+FFFD, one per maximal invalid subpart. Stops at the first
// zero byte.
std::wstring fromUtf8(const char* text);
std::wstring fromUtf8(const std::string& text);
// Fills `out`; returns the characters converted including the terminator, 0 on failure (a
// null text; out unchanged).
int fromUtf8(const char* text, std::wstring& out);

// Wide to a code page: 65001 (UTF-8), 0 (the ANSI code page: UTF-8 on this system) and 20127
// (ASCII, other characters become "?"). Unknown code pages give an empty string.
std::string toMultiByte(const wchar_t* text, unsigned int codePage);
int toMultiByte(const wchar_t* text, unsigned int codePage, std::string& out);

// One byte per character, the low 8 bits of each (meant for ASCII text).
std::string toNarrow(const std::wstring& text);
// Each byte becomes the character of the same value (0..255); inverse of toNarrow there.
std::wstring toWide(const std::string& text);

// UTF-16 code units, surrogate pairs for characters above U+FFFF. Invalid characters become
// U+FFFD. fromUtf16 joins valid pairs; a lone surrogate becomes U+FFFD.
std::u16string toUtf16(const std::wstring& text);
std::wstring fromUtf16(const std::u16string& text);
std::wstring fromUtf16(const char16_t* units, std::size_t count);
// UTF-16LE bytes without a byte-order mark and without terminator; an odd last byte is ignored.
std::string toUtf16le(const std::wstring& text);
std::wstring fromUtf16le(const void* bytes, std::size_t byteCount);

// Orders two wide texts as their UTF-16 code units would sort: characters from U+10000 sort
// as their surrogates (D800-DFFF), i.e. before U+E000..U+FFFF.
bool lessUtf16(const std::wstring& a, const std::wstring& b);

// --- ASCII classes and case ----------------------------------------------------------------
// Only A-Z and a-z change case here; every other character compares as it stands.

// Space, tab, LF, VT, FF and CR.
inline bool isAsciiBlank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r';
}

inline unsigned char lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

inline bool equalsNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

inline bool startsWithNoCaseAscii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCaseAscii(text.substr(0, prefix.size()), prefix);
}

// Ordering for maps keyed by names that ignore case.
struct LessNoCaseAscii {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char x = lowerAscii(static_cast<unsigned char>(a[i]));
            const unsigned char y = lowerAscii(static_cast<unsigned char>(b[i]));
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

// --- Paths and lists -----------------------------------------------------------------------

// Trims white space; a non-empty result gets a trailing "\" unless it has one.
void appendBackslash(std::wstring& path);

// Replaces `out` with the pieces of `text` split at every character of `separators`, each
// trimmed, empty pieces kept, sorted by UTF-16 code units when `sort`. Empty text or
// separators leave `out` unchanged.
void split(bool sort, const std::wstring& text, const std::wstring& separators,
           std::vector<std::wstring>& out);
// Replaces `out` with the pieces joined by `separator`; an empty list or separator leaves
// `out` unchanged.
void join(const std::vector<std::wstring>& pieces, const std::wstring& separator, std::wstring& out);

// 8-4-4-4-12 lower-case hexadecimal, no braces.
std::string uuidToString(const std::uint8_t (&uuid)[16]);

// --- Dates ---------------------------------------------------------------------------------

// The machine's current offset of local time from UTC as "+HHMM" / "-HHMM" (zero is "+0000").
// Throws std::runtime_error when the run time cannot convert the current time.
std::wstring getUtcOffset();
// The offset at a UTC time as "+HH:MM" / "-HH:MM" (process time zone, TZ). Throws
// std::runtime_error when the time cannot be converted to local time.
std::wstring formatUtcOffset(std::int64_t utcSecondsSince1970);
// "Fri, 15 Jul 2016 10:00:01 UTC"; the fallback for a negative time, "" when unconvertible.
std::string formatHttpDate(std::int64_t secondsSince1970, const std::string& fallback);
// A server date whose last blank-separated word (the zone) is replaced by the machine's UTC
// offset, read by libcurl's date parser: the date is read as local time of this machine.
// Seconds since 1970, or -1. getUtcOffset's exception propagates.
std::int64_t parseDateTime(const std::string& text);
