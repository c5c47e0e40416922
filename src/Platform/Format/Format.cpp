/*
 * Turns a printf-style format and an array of typed arguments into narrow or wide text. `Writer`
 * walks the format once, copying plain characters; at a '%', `parse` fills a `Directive` and
 * `convert` appends the result. Each argument carries its own kind, so a conversion that does not
 * fit it converts the value or writes it as text instead of reading it as the wrong type. Stars
 * and conversions draw from the same running index, so arguments must stand in the order the
 * format uses them. The bounded functions copy the finished string into the caller's buffer, the
 * others return it.
 */
#include "Platform/Format/Format.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace VL::Platform {

// Text kinds give 0. An unsigned value above the signed maximum keeps its bits: the largest 64-bit
// value becomes -1.
std::int64_t FormatArg::asSigned() const {
    switch (_kind) {
    case Kind::Signed: return _signed;
    case Kind::Unsigned:
    case Kind::Pointer: return static_cast<std::int64_t>(_unsigned);
    case Kind::Double:
        // Casting NaN or an out-of-range double is undefined; clamp instead.
        if (std::isnan(_double)) return 0;
        // The literal rounds to 2^63 as a double, the first value that no longer fits, so the
        // comparison must be >=.
        if (_double >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (_double <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(_double);
    default: return 0;
    }
}

std::uint64_t FormatArg::asUnsigned() const {
    switch (_kind) {
    case Kind::Signed: return static_cast<std::uint64_t>(_signed);
    case Kind::Unsigned:
    case Kind::Pointer: return _unsigned;
    case Kind::Double:
        // Negative doubles go through the signed conversion, so -1.0 becomes -1 and then the
        // largest unsigned value, just as the integer -1 does. NaN ends as 0.
        if (std::isnan(_double) || _double <= 0) return static_cast<std::uint64_t>(asSigned());
        if (_double >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(_double);
    default: return 0;
    }
}

double FormatArg::asDouble() const {
    switch (_kind) {
    case Kind::Signed: return static_cast<double>(_signed);
    case Kind::Unsigned:
    case Kind::Pointer: return static_cast<double>(_unsigned);
    case Kind::Double: return _double;
    default: return 0;
    }
}

namespace {

// Keeps a stray "%99999999d" from asking for gigabytes.
constexpr int kMaxField = 1 << 16;

struct Directive {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;  // -1: none
    enum class Size { Default, Char, Short, Long, LongLong, Narrow, Wide } size = Size::Default;
    char conv = 0;
};

// One object serves one `run`: the output is moved out at the end and `_used` is not set back. The
// format must end with a zero character, the only thing that stops the walk.
template <class Ch>
class Writer {
public:
    Writer(const Ch* format, const FormatArg* args, std::size_t count)
        : _format(format), _args(args), _count(count) {}

    std::basic_string<Ch> run() {
        const Ch* p = _format;
        while (*p) {
            if (*p != Ch('%')) {
                _out.push_back(*p++);
                continue;
            }
            // Remembered so that a failed parse can copy what it passed: for "%5y", parse stops at
            // the y, "%5" is copied from here and the y follows as plain text. A lone '%' at the
            // end is copied the same way.
            const Ch* start = p++;
            if (*p == Ch('%')) {
                _out.push_back(*p++);
                continue;
            }
            Directive directive;
            if (!parse(p, directive)) {
                // Unknown or cut-off conversion: written as it stands.
                _out.append(start, p);
                continue;
            }
            convert(directive);
        }
        return std::move(_out);
    }

private:
    static bool isDigit(Ch c) { return c >= Ch('0') && c <= Ch('9'); }

    // Null once the arguments are used up. A star then counts as 0 and a conversion writes
    // nothing, so a format asking for too much never reads past the array.
    const FormatArg* next() { return _used < _count ? &_args[_used++] : nullptr; }

    int number(const Ch*& p) {
        long long v = 0;
        while (isDigit(*p)) {
            // Limited at every digit, so a long run cannot overflow: 99999 is cut to 65536 and
            // stays there while the remaining digits are still consumed.
            v = std::min<long long>(v * 10 + (*p - Ch('0')), kMaxField);
            ++p;
        }
        return static_cast<int>(v);
    }

    // A text argument is used up but counts as 0. The limit applies on both sides, so the caller
    // can negate the result without overflow.
    int starValue() {
        const FormatArg* a = next();
        if (!a || isText(*a)) return 0;
        return static_cast<int>(std::clamp<std::int64_t>(a->asSigned(), -kMaxField, kMaxField));
    }

    // "h" / "hh", "l" / "ll": the size of a modifier written once or twice.
    static Directive::Size sizeModifier(const Ch*& p, Directive::Size single, Directive::Size doubled) {
        // For "hhd" the second h matches and is skipped, giving the doubled size; for "hd" the d
        // does not match and is left for the conversion switch.
        const Ch letter = *p++;
        if (*p != letter) return single;
        ++p;
        return doubled;
    }

    // Reads flags, width, precision, size and conversion in that fixed order, moving `p` along. On
    // false, `p` rests on the character that did not fit, which the caller then treats as ordinary
    // text. Because flags come first, "%08d" yields the zero flag and width 8.
    bool parse(const Ch*& p, Directive& s) {
        for (;; ++p) {
            if (*p == Ch('-')) s.left = true;
            else if (*p == Ch('+')) s.plus = true;
            else if (*p == Ch(' ')) s.space = true;
            else if (*p == Ch('#')) s.alt = true;
            else if (*p == Ch('0')) s.zero = true;
            else break;
        }
        if (*p == Ch('*')) {
            ++p;
            // A negative star width means left alignment: -5 sets `left` and width 5, so `width`
            // is never negative afterwards.
            int w = starValue();
            if (w < 0) {
                s.left = true;
                w = -w;
            }
            s.width = w;
        } else {
            s.width = number(p);
        }
        // A dot with no digits gives precision 0, which differs from no precision: "%.s" writes
        // none of the text. A negative star precision counts as none.
        if (*p == Ch('.')) {
            ++p;
            if (*p == Ch('*')) {
                ++p;
                int pr = starValue();
                s.precision = pr < 0 ? -1 : pr;
            } else {
                s.precision = number(p);
            }
        }
        using Size = Directive::Size;
        switch (*p) {
        case Ch('h'): s.size = sizeModifier(p, Size::Short, Size::Char); break;
        case Ch('l'): s.size = sizeModifier(p, Size::Long, Size::LongLong); break;
        case Ch('w'): ++p; s.size = Size::Wide; break;
        case Ch('L'):
        case Ch('z'):
        case Ch('j'):
        case Ch('t'): ++p; s.size = Size::LongLong; break;
        case Ch('I'):
            ++p;
            if (p[0] == Ch('6') && p[1] == Ch('4')) {
                p += 2;
                s.size = Size::LongLong;
            } else if (p[0] == Ch('3') && p[1] == Ch('2')) {
                p += 2;
                s.size = Size::Long;
            } else {
                s.size = Size::LongLong;  // pointer-sized
            }
            break;
        default: break;
        }
        switch (*p) {
        case Ch('d'): case Ch('i'): case Ch('u'): case Ch('x'): case Ch('X'): case Ch('o'):
        case Ch('f'): case Ch('F'): case Ch('e'): case Ch('E'): case Ch('g'): case Ch('G'):
        case Ch('a'): case Ch('A'): case Ch('c'): case Ch('C'): case Ch('s'): case Ch('S'):
        case Ch('p'): case Ch('n'):
            s.conv = static_cast<char>(*p++);
            return true;
        default: return false;
        }
    }

    void padBefore(std::size_t len, const Directive& s, bool zeroAllowed) {
        // Must come before the subtraction below, which is unsigned and would wrap when the text
        // is longer than the width. Left alignment also switches off zero filling, as the padding
        // then goes behind.
        if (s.left || static_cast<std::size_t>(s.width) <= len) return;
        _out.append(s.width - len, (s.zero && zeroAllowed) ? Ch('0') : Ch(' '));
    }

    void padAfter(std::size_t len, const Directive& s) {
        if (s.left && static_cast<std::size_t>(s.width) > len) _out.append(s.width - len, Ch(' '));
    }

    // Appends text of either kind, converted to the output's characters.
    template <class In>
    void appendText(std::basic_string_view<In> text, const Directive& s, bool usePrecision) {
        // Cut before padding, so the width applies to what remains: "%5.3s" with "abcdef" writes
        // two spaces and "abc".
        if (usePrecision && s.precision >= 0 && text.size() > static_cast<std::size_t>(s.precision))
            text = text.substr(0, s.precision);
        padBefore(text.size(), s, true);
        for (In c : text) _out.push_back(convertChar(c));
        padAfter(text.size(), s);
    }

    // Going through unsigned char keeps byte 0xE9 as 0xE9 in wide output; a signed char would be
    // extended to a negative value. Bytes map one to one, with no multibyte decoding.
    static Ch convertChar(char c) { return static_cast<Ch>(static_cast<unsigned char>(c)); }
    static Ch convertChar(wchar_t c) {
        // Narrow output keeps only the low eight bits: 0x20AC becomes 0xAC.
        if constexpr (sizeof(Ch) == 1) return static_cast<Ch>(static_cast<unsigned char>(c & 0xFF));
        else return static_cast<Ch>(c);
    }

    // Call it only for text kinds, as whatever is not null or narrow is read as wide. A null text
    // obeys the precision too: "%.3s" gives "(nu".
    void appendArgText(const FormatArg& a, const Directive& s, bool usePrecision) {
        if (a.isNull()) {
            appendText(std::string_view("(null)"), s, usePrecision);
        } else if (a.kind() == FormatArg::Kind::Narrow) {
            appendText(a.narrow(), s, usePrecision);
        } else {
            appendText(a.wide(), s, usePrecision);
        }
    }

    static bool isText(const FormatArg& a) {
        return a.kind() == FormatArg::Kind::Narrow || a.kind() == FormatArg::Kind::Wide;
    }

    // Numbers go through the C library with an ASCII format; the result is ASCII.
    template <class V>
    void appendC(const Directive& s, const char* length, char conv, V value) {
        // The longest format has a percent sign, five flags, "*", ".*", "ll", the conversion and
        // the terminator: 13 characters. Width and precision travel as arguments, so their digits
        // take no room here.
        char fmt[32];
        char* f = fmt;
        *f++ = '%';
        if (s.left) *f++ = '-';
        if (s.plus) *f++ = '+';
        if (s.space) *f++ = ' ';
        if (s.alt) *f++ = '#';
        if (s.zero) *f++ = '0';
        *f++ = '*';
        if (s.precision >= 0) {
            *f++ = '.';
            *f++ = '*';
        }
        for (const char* l = length; *l; ++l) *f++ = *l;
        *f++ = conv;
        *f = 0;
        auto print = [&](char* buffer, std::size_t size) {
            return s.precision >= 0 ? std::snprintf(buffer, size, fmt, s.width, s.precision, value)
                                    : std::snprintf(buffer, size, fmt, s.width, value);
        };
        char small[128];
        // snprintf returns the full length without the terminator, even when it had to cut. 127
        // characters fit in `small`; 128 do not, and the value is printed again into a string of
        // 129.
        const int n = print(small, sizeof small);
        if (n < 0) return;
        if (static_cast<std::size_t>(n) < sizeof small) {
            appendAscii(small, n);
            return;
        }
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        print(big.data(), big.size());
        appendAscii(big.data(), n);
    }

    void appendAscii(const char* text, int n) {
        for (int i = 0; i < n; ++i) _out.push_back(static_cast<Ch>(static_cast<unsigned char>(text[i])));
    }

    void appendInteger(const FormatArg& a, const Directive& s, char conv) {
        using Size = Directive::Size;
        // The value is first cut to the size the format names, then widened, so one "ll" format
        // serves all sizes: 300 with "%hhd" prints 44. `Long` and `Wide` fall into the default
        // branch and mean 32 bits on every platform, so "%ld" with 5000000000 prints 705032704;
        // only `LongLong` keeps all 64.
        if (conv == 'd' || conv == 'i') {
            std::int64_t v = a.asSigned();
            switch (s.size) {
            case Size::Char: v = static_cast<std::int8_t>(v); break;
            case Size::Short: v = static_cast<std::int16_t>(v); break;
            case Size::LongLong: break;
            default: v = static_cast<std::int32_t>(v); break;
            }
            appendC(s, "ll", conv, static_cast<long long>(v));
        } else {
            // Same cutting for the unsigned conversions: -1 prints as 4294967295 with "%u" and as
            // ff with "%hhx".
            std::uint64_t v = a.asUnsigned();
            switch (s.size) {
            case Size::Char: v = static_cast<std::uint8_t>(v); break;
            case Size::Short: v = static_cast<std::uint16_t>(v); break;
            case Size::LongLong: break;
            default: v = static_cast<std::uint32_t>(v); break;
            }
            appendC(s, "ll", conv, static_cast<unsigned long long>(v));
        }
    }

    void appendPointer(std::uint64_t v, const Directive& s) {
        // Sixteen digits and the terminator. The digits are already filled with zeros, so a wider
        // field is padded with spaces even under the zero flag: "%20p" puts four in front.
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
        padBefore(16, s, false);
        appendAscii(buf, 16);
        padAfter(16, s);
    }

    // A number given to a text conversion is written as its value.
    void appendNumberAsText(const FormatArg& a, Directive s) {
        // In a text conversion the precision limits characters, but for an integer it would mean
        // minimum digits and turn 7 under "%.3s" into 007, so it is dropped. Width, left alignment
        // and the zero flag stay, and the size modifier is ignored: the full 64 bits are written.
        s.precision = -1;
        s.plus = s.space = s.alt = false;
        switch (a.kind()) {
        case FormatArg::Kind::Signed: appendC(s, "ll", 'd', static_cast<long long>(a.asSigned())); break;
        case FormatArg::Kind::Unsigned:
            appendC(s, "ll", 'u', static_cast<unsigned long long>(a.asUnsigned()));
            break;
        case FormatArg::Kind::Double: appendC(s, "", 'g', a.asDouble()); break;
        default: appendPointer(a.asUnsigned(), s); break;
        }
    }

    void appendChar(const FormatArg& a, const Directive& s) {
        using Size = Directive::Size;
        // Which character width the conversion means, in this output's terms.
        bool wideChar;
        // Without a deciding modifier, 'c' means the output's own character width and 'C' the
        // other one: in wide output "%C" is a byte, in narrow output it is a wide character.
        if (s.size == Size::Short) wideChar = false;
        else if (s.size == Size::Long || s.size == Size::Wide) wideChar = true;
        else wideChar = (s.conv == 'c') == (sizeof(Ch) != 1);
        std::int64_t v = a.asSigned();
        wchar_t c;
        // Values from -128 to -1 are treated as a sign-extended char even for a wide conversion:
        // -23 becomes 0xE9.
        if (!wideChar || (v < 0 && v >= -128)) {
            c = static_cast<wchar_t>(v & 0xFF);  // a (possibly signed) byte
        } else if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            // Surrogates and values outside the Unicode range are no characters of their own, so
            // the replacement character stands in for them.
            c = static_cast<wchar_t>(0xFFFD);
        } else {
            c = static_cast<wchar_t>(v);
        }
        std::wstring_view text(&c, 1);
        Directive noPrecision = s;
        noPrecision.precision = -1;
        appendText(text, noPrecision, false);
    }

    void convert(const Directive& s) {
        // Returns before `next`, so it uses up no argument: in "%n%d" the first argument goes to
        // the "%d".
        if (s.conv == 'n') return;  // never writes through an argument
        const FormatArg* a = next();
        if (!a) return;
        switch (s.conv) {
        case 's':
        case 'S':
            // Text conversions are settled first, whatever the argument's kind. Past the second
            // text check below, only numbers and pointers are left, so the remaining helpers need
            // not handle text.
            if (isText(*a)) appendArgText(*a, s, true);
            else appendNumberAsText(*a, s);
            return;
        default: break;
        }
        if (isText(*a)) {
            // A text given to a number or character conversion is written as text.
            appendArgText(*a, s, false);
            return;
        }
        switch (s.conv) {
        case 'c':
        case 'C': appendChar(*a, s); return;
        case 'p': appendPointer(a->asUnsigned(), s); return;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': appendInteger(*a, s, s.conv); return;
        // The floating-point conversions. An integer argument is converted first, so 3 with "%.1f"
        // prints 3.0.
        default: appendC(s, "", s.conv, a->asDouble()); return;
        }
    }

    const Ch* _format;
    const FormatArg* _args;
    std::size_t _count;
    std::size_t _used = 0;
    std::basic_string<Ch> _out;
};

// Returns the length without the terminator, or -1 on failure. Whenever `out` has room for at
// least one character it ends up terminated, also on failure.
template <class Ch>
int bounded(Ch* out, std::size_t capacity, const Ch* format, const FormatArg* args, std::size_t count) {
    if (!out || capacity == 0) return -1;
    if (!format) {
        out[0] = 0;
        return -1;
    }
    // The text is complete before `out` is written, so an argument that points into `out` is still
    // read intact.
    std::basic_string<Ch> text = Writer<Ch>(format, args, count).run();
    // The terminator needs its own place: "abcd" with capacity 4 leaves "abc" in `out` and returns
    // -1. The second test keeps the length within what an int can return.
    if (text.size() + 1 > capacity || text.size() > static_cast<std::size_t>(INT_MAX)) {
        std::size_t n = std::min(text.size(), capacity - 1);
        std::memcpy(out, text.data(), n * sizeof(Ch));
        out[n] = 0;
        return -1;
    }
    std::memcpy(out, text.data(), text.size() * sizeof(Ch));
    out[text.size()] = 0;
    return static_cast<int>(text.size());
}

}  // namespace

int formatWideArgs(wchar_t* out, std::size_t capacity, const wchar_t* format, const FormatArg* args,
                   std::size_t count) {
    return bounded(out, capacity, format, args, count);
}

int formatNarrowArgs(char* out, std::size_t capacity, const char* format, const FormatArg* args,
                     std::size_t count) {
    return bounded(out, capacity, format, args, count);
}

// A null format gives an empty string, which the caller cannot tell from an empty result.
std::wstring formatWideStringArgs(const wchar_t* format, const FormatArg* args, std::size_t count) {
    if (!format) return {};
    return Writer<wchar_t>(format, args, count).run();
}

std::string formatNarrowStringArgs(const char* format, const FormatArg* args, std::size_t count) {
    if (!format) return {};
    return Writer<char>(format, args, count).run();
}

}  // namespace VL::Platform
