/*
 * Converts wide text to and from UTF-8, UTF-16, code pages and single bytes, and formats or parses
 * paths, lists, UUIDs and dates. Unicode encoding is left to VL::Platform::Text. The UTF-8
 * functions stop at the first zero character even when given a string object, whereas toNarrow and
 * toWide convert the full length. Converters returning int give the output length plus one for a
 * terminator, or 0 with the output untouched. split relies on trimmed and lessUtf16, and
 * parseDateTime gets its zone from getUtcOffset, which reuses formatUtcOffset.
 */
#include "VlAgentCommon/Strings/StringHelpers.h"

#include "Platform/Text/Hex.h"
#include "Platform/Text/Utf.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {

// Walks a wide text as its UTF-16 code units (a lone surrogate stays itself, as it would in
// UTF-16 memory).
struct UnitStream {
    // Held by reference, so the text must outlive the stream.
    const std::wstring& text;
    std::size_t index;
    // Is 1 while the second half of a surrogate pair waits in units[1], otherwise 0. U+1F600
    // yields D83D and sets it to 1; the next call yields DE00 without moving index.
    int pending = 0;
    char16_t units[2] = {};

    bool next(char16_t& unit) {
        if (pending == 0) {
            if (index >= text.size()) return false;
            const int n = VL::Platform::Text::utf16Units(static_cast<std::uint32_t>(text[index++]), units);
            unit = units[0];
            pending = n - 1;
            return true;
        }
        unit = units[1];
        pending = 0;
        return true;
    }
};

// Strips ASCII blanks only. For a text of nothing but blanks begin reaches end, and the result is
// empty.
std::wstring trimmed(const std::wstring& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isAsciiBlank(static_cast<std::uint32_t>(text[begin]))) ++begin;
    while (end > begin && isAsciiBlank(static_cast<std::uint32_t>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::string toUtf8(const wchar_t* text) {
    if (!text) return {};
    return VL::Platform::Text::toUtf8(std::wstring_view(text));
}

// Terminated-text semantics: the text ends at its first zero character.
std::string toUtf8(const std::wstring& text) { return toUtf8(text.c_str()); }

std::wstring fromUtf8(const char* text) {
    if (!text) return {};
    return VL::Platform::Text::fromUtf8(std::string_view(text));
}

std::wstring fromUtf8(const std::string& text) { return fromUtf8(text.c_str()); }

// Counts wide characters, not bytes: "abc" gives 4 and an empty text gives 1, so 0 can only mean
// null.
int fromUtf8(const char* text, std::wstring& out) {
    if (!text) return 0;
    out = fromUtf8(text);
    return static_cast<int>(out.size() + 1);
}

// An unsupported code page gives an empty string, just as empty text does; use the int overload to
// tell them apart.
std::string toMultiByte(const wchar_t* text, unsigned int codePage) {
    std::string out;
    toMultiByte(text, codePage, out);
    return out;
}

int toMultiByte(const wchar_t* text, unsigned int codePage, std::string& out) {
    if (!text) return 0;
    if (codePage == 65001 || codePage == 0) {
        out = toUtf8(text);
    } else if (codePage == 20127) {
        std::string ascii;
        // Each character outside ASCII becomes one question mark, so "aé" turns into "a?" and the
        // return value is 3.
        for (const wchar_t* p = text; *p; ++p) {
            auto v = static_cast<std::uint32_t>(*p);
            ascii.push_back(v < 0x80 ? static_cast<char>(v) : '?');
        }
        out = std::move(ascii);
    } else {
        return 0;
    }
    return static_cast<int>(out.size() + 1);
}

// Keeps the low byte of each character, so only values up to U+00FF survive and can be restored by
// toWide; U+0141 becomes 0x41, the letter A.
std::string toNarrow(const std::wstring& text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(static_cast<std::uint32_t>(text[i]) & 0xFF);
    return out;
}

// The cast to unsigned char prevents sign extension: byte 0xE9 becomes U+00E9, not a negative
// value.
std::wstring toWide(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    return out;
}

std::u16string toUtf16(const std::wstring& text) { return VL::Platform::Text::toUtf16(text); }

std::wstring fromUtf16(const std::u16string& text) { return fromUtf16(text.data(), text.size()); }

std::wstring fromUtf16(const char16_t* units, std::size_t count) {
    return VL::Platform::Text::fromUtf16(units, count);
}

// The string is a byte container with embedded zeros, so use its size: "A" becomes the two bytes
// 41 00.
std::string toUtf16le(const std::wstring& text) {
    std::vector<std::uint8_t> bytes = VL::Platform::Text::toUtf16le(text);
    return std::string(bytes.begin(), bytes.end());
}

std::wstring fromUtf16le(const void* bytes, std::size_t byteCount) {
    return fromUtf16(VL::Platform::Text::unitsFromUtf16le(static_cast<const std::uint8_t*>(bytes), byteCount));
}

// This order differs from code point order: U+1F600 starts with unit D83D and so sorts before
// U+FF5E.
bool lessUtf16(const std::wstring& a, const std::wstring& b) {
    // Equal leading characters give equal units; compare unit by unit from the first difference.
    std::size_t start = 0;
    while (start < a.size() && start < b.size() && a[start] == b[start]) ++start;
    UnitStream sa{a, start}, sb{b, start};
    for (;;) {
        char16_t ua, ub;
        bool hasA = sa.next(ua), hasB = sb.next(ub);
        // A text that ends first is the lesser one; if both end together they are equal and the
        // result is false, as sorting requires.
        if (!hasA || !hasB) return !hasA && hasB;
        if (ua != ub) return ua < ub;
    }
}

// A path of blanks only becomes empty and gets no backslash, so it cannot turn into a root path.
void appendBackslash(std::wstring& path) {
    if (path.empty()) return;
    path = trimmed(path);
    if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
}

// Each character of separators splits on its own, and empty pieces are kept: "a, ,b" at commas
// gives "a", "" and "b". An empty text or separator set leaves out unchanged; otherwise its old
// content is replaced.
void split(bool sort, const std::wstring& text, const std::wstring& separators,
           std::vector<std::wstring>& out) {
    if (text.empty() || separators.empty()) return;
    std::vector<std::wstring> pieces;
    std::size_t begin = 0;
    for (;;) {
        std::size_t end = text.find_first_of(separators, begin);
        pieces.push_back(trimmed(text.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin)));
        if (end == std::wstring::npos) break;
        // May equal the text's length after a trailing separator; substr accepts that and yields a
        // last empty piece.
        begin = end + 1;
    }
    if (sort) std::stable_sort(pieces.begin(), pieces.end(), lessUtf16);
    out = std::move(pieces);
}

// With no pieces or an empty separator, out keeps its old content.
void join(const std::vector<std::wstring>& pieces, const std::wstring& separator, std::wstring& out) {
    if (pieces.empty() || separator.empty()) return;
    std::wstring joined = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        joined += separator;
        joined += pieces[i];
    }
    out = std::move(joined);
}

// Bytes are written in memory order without swapping, in groups of 4, 2, 2, 2 and 6, giving 36
// characters.
std::string uuidToString(const std::uint8_t (&uuid)[16]) {
    using VL::Platform::Text::toHex;
    return toHex(uuid, 4) + '-' + toHex(uuid + 4, 2) + '-' + toHex(uuid + 6, 2) + '-' + toHex(uuid + 8, 2) + '-' +
           toHex(uuid + 10, 6);
}

std::wstring getUtcOffset() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (now == static_cast<std::time_t>(-1) || !gmtime_r(&now, &utc))
        throw std::runtime_error("could not convert calendar time to UTC time");
    std::wstring offset = formatUtcOffset(static_cast<std::int64_t>(now));
    // Turns "+05:30" into "+0530".
    offset.erase(std::remove(offset.begin(), offset.end(), L':'), offset.end());
    return offset;
}

std::wstring formatUtcOffset(std::int64_t utcSecondsSince1970) {
    auto t = static_cast<std::time_t>(utcSecondsSince1970);
    std::tm local{};
    if (!localtime_r(&t, &local)) throw std::runtime_error("could not convert calendar time to local time");
    // The sign is split off first so that the digits come from a positive number: -12600 gives 3
    // hours and 30 minutes, hence "-03:30". Zero gives "+00:00", and leftover seconds are dropped.
    long difference = local.tm_gmtoff;  // local minus UTC, in seconds
    long magnitude = difference < 0 ? -difference : difference;
    long hours = magnitude / 3600, minutes = (magnitude % 3600) / 60;
    std::wstring text;
    text.push_back(difference < 0 ? L'-' : L'+');
    text.push_back(static_cast<wchar_t>(L'0' + hours / 10 % 10));
    text.push_back(static_cast<wchar_t>(L'0' + hours % 10));
    text.push_back(L':');
    text.push_back(static_cast<wchar_t>(L'0' + minutes / 10));
    text.push_back(static_cast<wchar_t>(L'0' + minutes % 10));
    return text;
}

// Second 0 gives "Thu, 01 Jan 1970 00:00:00 UTC", which is 29 characters. Negative times and
// overlong years return the fallback, but a failed conversion returns an empty string.
std::string formatHttpDate(std::int64_t secondsSince1970, const std::string& fallback) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (secondsSince1970 < 0) return fallback;
    auto t = static_cast<std::time_t>(secondsSince1970);
    std::tm utc{};
    if (!gmtime_r(&t, &utc)) return {};
    if (utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 || utc.tm_mon > 11) return {};
    char text[64];
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d UTC", days[utc.tm_wday],
                          utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                          utc.tm_sec);
    // Years beyond 9999 do not fit the fixed-width form.
    if (n != 29) return fallback;
    return text;
}

// The last word is replaced by the local offset, so the time is read as local whatever zone was
// named: at +0100, "06 Nov 1994 08:49:37 GMT" means 07:49:37 UTC. Text that curl cannot parse
// gives -1.
std::int64_t parseDateTime(const std::string& text) {
    std::string offset = toNarrow(getUtcOffset());
    std::size_t blank = text.rfind(' ');
    std::string local = blank == std::string::npos ? offset : text.substr(0, blank + 1) + offset;
    return static_cast<std::int64_t>(curl_getdate(local.c_str(), nullptr));
}
