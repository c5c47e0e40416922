/*
 * Checks a printf-like formatter that knows the real type of each argument, in wide and narrow
 * form. The string functions return the whole text and serve the tables of conversions; the
 * bounded ones write into a buffer of given capacity and return the length, or -1 when the text
 * was cut. The macros format each case while its table is built, and the loops afterwards only
 * compare expected with actual.
 */
#include "Platform/Format/Format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using VL::Platform::formatNarrow;
using VL::Platform::formatNarrowString;
using VL::Platform::formatWide;
using VL::Platform::formatWideString;

namespace {

// The format is kept beside both texts only so that a failing row can be identified.
struct WideCase {
    const wchar_t* format;
    std::wstring expected;
    std::wstring actual;
};

struct NarrowCase {
    const char* format;
    std::string expected;
    std::string actual;
};

// The format is used twice, once as a label and once in the call, so it should be a plain literal.
// The ## drops the comma before an empty argument list, as in the row for "100%%".
#define WCASE(expected, format, ...) WideCase{format, expected, formatWideString(format, ##__VA_ARGS__)}
#define NCASE(expected, format, ...) NarrowCase{format, expected, formatNarrowString(format, ##__VA_ARGS__)}

// Integers are cut to the width the conversion asks for: 0x100000005 under %d keeps its low 32
// bits and gives 5, and 70000 under %hd gives 70000 - 65536 = 4464. Only the 64-bit forms keep the
// whole value. A negative width taken from an argument, as in %*d with -4, aligns to the left.
TEST(Format, WideConversions) {
    // Precision is applied before width, so "abcd" under %-5.2s becomes "ab" and then gains three
    // spaces; it also cuts the "(null)" written for a null pointer. Narrow bytes widen to the code
    // point of the same number. A conversion without an argument writes nothing, an unknown one is
    // copied as it stands, and %n writes no text.
    const std::vector<WideCase> cases = {
        // integers: 32-bit unless asked for 64, 16 or 8 bits
        WCASE(L"-5", L"%d", -5),
        WCASE(L"5", L"%d", 0x100000005LL),
        WCASE(L"5", L"%ld", 0x100000005LL),
        WCASE(L"4294967295", L"%u", -1),
        WCASE(L"-9000000000", L"%I64d", -9000000000LL),
        WCASE(L"-9000000000", L"%lld", -9000000000LL),
        WCASE(L"18446744073709551615", L"%I64u", UINT64_MAX),
        WCASE(L"7", L"%I32d", 0x100000007LL),
        WCASE(L"4464", L"%hd", 70000),
        WCASE(L"1", L"%hhu", 257),
        WCASE(L"ff FF 0XFF 17", L"%x %X %#X %o", 255, 255, 255, 15),
        WCASE(L"ffffffff", L"%x", -1),
        WCASE(L"+5| 5", L"%+d|% d", 5, 5),
        WCASE(L"00042", L"%05u", 42u),
        // the thread id column: at least five digits, never cut
        WCASE(L"[123456][4294967295][00000]", L"[%05u][%05u][%05u]", 123456u, 4294967295u, 0u),
        WCASE(L"42   |", L"%-5d|", 42),
        WCASE(L"007", L"%.3d", 7),
        WCASE(L"   7|7   |", L"%*d|%*d|", 4, 7, -4, 7),
        // texts of either kind through either conversion
        WCASE(L"wide narrow narrow", L"%s %s %S", L"wide", "narrow", std::string("narrow")),
        WCASE(L"\u00e9", L"%S", std::string("\xe9")),
        WCASE(L"\U0001F600", L"%s", std::wstring(L"\U0001F600")),
        WCASE(L"ab   |   ab|ab", L"%-5s|%5s|%.2s", L"ab", L"ab", L"abcd"),
        WCASE(L"   x", L"%*.*s", 4, 1, L"xyz"),
        // precision cuts texts of either kind, before the width pads them
        WCASE(L"[]|[ab]|[na]|[ab   ]|[  wi]", L"[%.0s]|[%.5s]|[%.2S]|[%-5.2s]|[%4.2s]", L"abc", L"ab", "narrow",
              L"abcd", std::wstring(L"wide")),
        WCASE(L"(n", L"%.2s", static_cast<const wchar_t*>(nullptr)),
        WCASE(L"(null)", L"%s", static_cast<const wchar_t*>(nullptr)),
        WCASE(L"(null)", L"%S", static_cast<const char*>(nullptr)),
        // characters
        WCASE(L"\u20ac A \u00e9 x", L"%c %C %c %hc", L'\u20ac', 'A', static_cast<char>(0xE9), L'x'),
        // floating point and pointers
        WCASE(L"1.500000 3.14 1.234500e+04 0.0001", L"%f %.2f %e %g", 1.5, 3.14159, 12345.0, 0.0001),
        WCASE(L"-0003.50", L"%08.2f", -3.5),
        WCASE(L"0000000000001234", L"%p", reinterpret_cast<const void*>(0x1234)),
        // literal percent, missing arguments, unknown conversions
        WCASE(L"100%", L"100%%"),
        WCASE(L"abc", L"a%db%sc"),
        WCASE(L"%y 50%", L"%y 50%"),
        WCASE(L"ab", L"a%nb", 1),
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual) << "format: " << c.format;
}

// When conversion and argument disagree, the argument's type decides: a text under %d is written
// as text, with the width still applied, and a number under %s as a number. Values that don't fit
// an integer are given a defined result: NaN becomes 0, and 1e30 becomes the largest 64-bit value.
TEST(Format, MismatchedArgumentsAreWrittenSafely) {
    const std::vector<WideCase> cases = {
        WCASE(L"text", L"%d", L"text"),
        WCASE(L"  txt", L"%5x", "txt"),
        WCASE(L"42 -1 1.5", L"%s %S %s", 42, -1, 1.5),
        WCASE(L"   42", L"%5s", 42u),
        WCASE(L"0", L"%d", std::nan("")),
        WCASE(L"9223372036854775807", L"%lld", 1e30),
        WCASE(L"2.000000", L"%f", 2),
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual) << "format: " << c.format;
}

// Wide characters keep only their low 8 bits, so U+20AC becomes the byte 0xAC. The value 1.25 is
// exact in binary and lies halfway between 1.2 and 1.3; the tie goes to the even digit, and two
// spaces fill the width of 5.
TEST(Format, NarrowConversions) {
    const std::vector<NarrowCase> cases = {
        NCASE("abc abc abc", "%s %S %s", L"abc", L"abc", "abc"),
        NCASE("\xac", "%s", std::wstring(L"\u20ac")),  // low 8 bits
        NCASE("\xac x", "%C %c", L'\u20ac', 'x'),
        NCASE("-42|0000000000000010", "%I64d|%p", -42LL, reinterpret_cast<const void*>(16)),
        NCASE("  1.2", "%5.1f", 1.25),
        NCASE("[DEBUG][INFO ]", "[%-5s][%-5s]", "DEBUG", "INFO"),
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual) << "format: " << c.format;
}

TEST(Format, LoggerLineFormat) {
    // The fourth argument is empty and adds nothing, so the single space after the thread column
    // is the one from the format.
    std::wstring line = formatWideString(L"%s[%-5s][%05u]%s %s  [%s][%s(%d)]", L"2026-12-15 05:00:00.123",
                                         L"INFO", 42u, L"", L"service started", L"CORE",
                                         L"src\\main.cpp", 17);
    EXPECT_EQ(L"2026-12-15 05:00:00.123[INFO ][00042] service started  [CORE][src\\main.cpp(17)]", line);
}

// Capacity counts the terminator: "abc12" needs 6, so 5 leaves "abc1" and returns -1, and 1 leaves
// an empty text.
TEST(Format, BoundedWideTruncatesAtCapacity) {
    struct Case {
        std::size_t capacity;
        int result;
        std::wstring text;
    };
    const Case cases[] = {
        {9, 5, L"abc12"}, {6, 5, L"abc12"}, {5, -1, L"abc1"}, {2, -1, L"a"}, {1, -1, L""},
    };
    for (const auto& c : cases) {
        wchar_t buf[10];
        // The filler shows an overrun: the element just past the capacity must still be '#'. The
        // largest capacity, 9, keeps that element inside the array.
        std::fill(std::begin(buf), std::end(buf), L'#');
        EXPECT_EQ(c.result, formatWide(buf, c.capacity, L"%s%d", L"abc", 12)) << c.capacity;
        EXPECT_EQ(c.text, std::wstring(buf)) << c.capacity;
        EXPECT_EQ(L'#', buf[c.capacity]) << "wrote past capacity " << c.capacity;
    }
}

TEST(Format, BoundedNarrowTruncatesAndZeroCapacityWritesNothing) {
    char buf[8];
    EXPECT_EQ(-1, formatNarrow(buf, 4, "%05u", 42u));
    EXPECT_STREQ("000", buf);
    EXPECT_EQ(5, formatNarrow(buf, sizeof buf, "%05u", 42u));
    EXPECT_STREQ("00042", buf);
    buf[0] = 'x';
    // With capacity 0 there is no room even for a terminator, so the first character has to stay
    // as it was.
    EXPECT_EQ(-1, formatNarrow(buf, 0, "%d", 1));
    EXPECT_EQ('x', buf[0]);
}

}  // namespace
