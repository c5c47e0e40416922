/*
 * Converts between wide text, UTF-8 and UTF-16, replacing what can't be represented instead of
 * failing. On the way out, characters pass through scalar() before they are encoded, so the
 * encoders see only valid code points. On the way in, decodeUtf8 and fromUtf16 do the checking.
 * The little-endian byte functions only split or join code units and leave surrogates to the
 * UTF-16 functions.
 */
#include "Platform/Text/Utf.h"

namespace VL::Platform::Text {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

char32_t scalar(wchar_t c) {
    // The unsigned cast turns a negative wchar_t into a value far above 0x10FFFF, so the one range
    // check catches it too.
    auto v = static_cast<std::uint32_t>(c);
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return kReplacement;
    return v;
}

// Expects a value that scalar() has passed. The lead byte holds the top bits and each further byte
// six more: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Decodes the sequence at text[i] and returns its length: a whole character, or the maximal
// invalid subpart (at least one byte), which `c` gets as U+FFFD and `ok` as false.
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& c, bool& ok) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b = p[i];
    ok = true;
    if (b < 0x80) {
        c = b;
        return 1;
    }
    int length;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;       // overlong
        else if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;       // overlong
        else if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Lands here for a continuation byte without a lead, for C0 and C1, which could only start
        // overlong forms, and for F5 and above, which would exceed U+10FFFF.
        ok = false;
        c = kReplacement;
        return 1;
    }
    std::size_t j = i + 1;
    for (int k = 1; k < length; ++k, ++j) {
        unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
        // The byte that doesn't fit isn't counted, so decoding resumes at it: E2 82 41 returns
        // length 2 for one U+FFFD, and the 41 is then read as "A". Text that ends within a
        // sequence stops here as well.
        if (j >= n || p[j] < lower || p[j] > upper) {
            ok = false;
            break;
        }
        c = (c << 6) | (p[j] & 0x3F);
    }
    // Drops the bits gathered from an incomplete sequence.
    if (!ok) c = kReplacement;
    return j - i;
}

// Low byte first; the caller makes sure that bytes[i + 1] exists.
char16_t unitAt(const std::uint8_t* bytes, std::size_t i) {
    return static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
}
}  // namespace

std::string toUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) appendUtf8(out, scalar(c));
    return out;
}

std::wstring fromUtf8(std::string_view text, bool* valid) {
    std::wstring out;
    out.reserve(text.size());
    bool allValid = true;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // A shortcut for ASCII with the same result as decodeUtf8.
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        char32_t c;
        bool ok;
        // The length is at least 1 even for invalid input, so the loop moves forward.
        i += decodeUtf8(text, i, c, ok);
        allValid = allValid && ok;
        out.push_back(static_cast<wchar_t>(c));
    }
    if (valid) *valid = allValid;
    return out;
}

std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
    char32_t c;
    bool ok;
    // Uses the decoder of fromUtf8, so both split a text at the same places. The byte at pos is
    // read unchecked, hence the need for pos < size.
    return decodeUtf8(text, pos, c, ok);
}

int utf16Units(char32_t c, char16_t (&units)[2]) {
    if (c > 0x10FFFF) c = kReplacement;
    if (c < 0x10000) {
        units[0] = static_cast<char16_t>(c);
        return 1;
    }
    // The 20 bits left after the subtraction are split in halves: U+1F600 leaves 0xF600, which
    // gives the units D83D and DE00.
    c -= 0x10000;
    units[0] = static_cast<char16_t>(0xD800 + (c >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    return 2;
}

std::u16string toUtf16(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    char16_t units[2];
    // scalar() comes first because utf16Units alone would let a surrogate value through as a
    // single unit.
    for (wchar_t wc : text) out.append(units, static_cast<std::size_t>(utf16Units(scalar(wc), units)));
    return out;
}

std::wstring fromUtf16(const char16_t* units, std::size_t count) {
    std::wstring out;
    if (!units) return out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char32_t u = units[i];
        // A high surrogate in last place has no partner to look at; the index test stops the read
        // past the end.
        if (isHighSurrogate(u) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            // Reverses utf16Units: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600. The
            // extra step of i skips the low half.
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(isSurrogate(u) ? kReplacement : u));
        }
    }
    return out;
}

std::vector<std::uint8_t> toUtf16le(std::wstring_view text) {
    std::u16string units = toUtf16(text);
    std::vector<std::uint8_t> out(units.size() * 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
    }
    return out;
}

std::u16string unitsFromUtf16le(const std::uint8_t* bytes, std::size_t count) {
    if (!bytes) return {};
    // The division rounds down, which drops an odd last byte.
    std::u16string units(count / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = unitAt(bytes, 2 * i);
    return units;
}

std::wstring fromUtf16le(const std::uint8_t* bytes, std::size_t count, std::size_t* consumed) {
    std::u16string units;
    std::size_t i = 0;
    if (bytes) {
        // Needs two bytes for a unit, so an odd last byte is neither read nor counted in consumed.
        for (; i + 1 < count; i += 2) {
            const char16_t unit = unitAt(bytes, i);
            if (unit == 0) {
                // The zero unit is counted but not stored: 41 00 00 00 42 00 gives "A" with 4
                // bytes consumed, so a caller can go on at the next string.
                i += 2;
                break;
            }
            units.push_back(unit);
        }
    }
    if (consumed) *consumed = i;
    return fromUtf16(units.data(), units.size());
}

}  // namespace VL::Platform::Text
