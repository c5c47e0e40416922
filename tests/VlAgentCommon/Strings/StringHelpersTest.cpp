/*
 * Pins down the exact results of the conversion, splitting, comparison and date helpers, mostly by
 * running tables of cases through them. Helpers that fill an output argument are given one that
 * already holds text, which shows whether a call replaced it or left it alone. Malformed
 * characters are built from numbers by chars() and expected back as U+FFFD. The date tests switch
 * the time zone of the whole process through ScopedTimeZone, so they must not overlap with other
 * code that uses local time.
 */
#include "VlAgentCommon/Strings/StringHelpers.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

// Builds a string from raw numbers, because a literal cannot hold a lone surrogate or a value
// above U+10FFFF. A value such as 0x110000 survives the cast only where wchar_t has 32 bits.
std::wstring chars(std::initializer_list<std::uint32_t> values) {
    std::wstring out;
    for (auto v : values) out.push_back(static_cast<wchar_t>(v));
    return out;
}

const std::wstring kFFFD = chars({0xFFFD});

// Runs a test under a fixed time zone and restores the previous one afterwards.
class ScopedTimeZone {
public:
    // Setting TZ alone is not enough: tzset() makes the C library take it over, and it has to run
    // after _env has changed the variable.
    explicit ScopedTimeZone(const char* tz) : _env("TZ", tz) { tzset(); }

private:
    struct Reload {
        ~Reload() { tzset(); }
    } _reload;  // declared first, so it runs after _env has put TZ back
    VL::Test::ScopedEnv _env;
};

TEST(StringHelpers, Utf8RoundTrips) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    // The rows cover each UTF-8 length from one to four bytes. U+20AC, for example, has the bits
    // 0010 000010 101100, which become E2 82 AC.
    const Case cases[] = {
        {L"", ""},
        {L"plain ASCII", "plain ASCII"},
        {L"\u00e9", "\xC3\xA9"},
        {L"\u20ac", "\xE2\x82\xAC"},
        {L"\uFFFF", "\xEF\xBF\xBF"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},
        {L"a\U0010FFFFz", "a\xF4\x8F\xBF\xBFz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.utf8, toUtf8(c.wide)) << c.utf8;
        EXPECT_EQ(c.utf8, toUtf8(c.wide.c_str())) << c.utf8;
        EXPECT_EQ(c.wide, fromUtf8(c.utf8)) << c.utf8;
        // Code page 65001 is UTF-8, and 0 is expected to give the same bytes.
        EXPECT_EQ(c.utf8, toMultiByte(c.wide.c_str(), 65001)) << c.utf8;
        EXPECT_EQ(c.utf8, toMultiByte(c.wide.c_str(), 0)) << c.utf8;
    }
}

TEST(StringHelpers, Utf8InvalidInputBecomesReplacementCharacters) {
    EXPECT_EQ("\xEF\xBF\xBD", toUtf8(chars({0xD800})));
    EXPECT_EQ("a\xEF\xBF\xBD", toUtf8(chars({'a', 0x110000})));

    struct Case {
        const char* utf8;
        std::wstring wide;
    };
    // A sequence that starts well but is cut off costs one U+FFFD, while a byte that can't
    // continue the sequence starts a new error. E2 82 is a valid beginning and gives one; in E0 80
    // AF the 80 may not follow E0, so all three bytes are replaced singly. The literal before "A"
    // is split because the hex escape would otherwise take the A as another digit.
    const Case cases[] = {
        {"\xC0\xAF", kFFFD + kFFFD},                   // overlong "/"
        {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},       // overlong, 3 bytes
        {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},       // encoded surrogate
        {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
        {"\xE2\x82", kFFFD},                           // cut off at the end
        {"\xE2\x82x", kFFFD + L"x"},                   // cut off in the middle
        {"\xF0\x9F\x98" "A\xC3\xA9", kFFFD + L"A\u00e9"},
        {"\x80\xFF", kFFFD + kFFFD},                   // stray bytes
    };
    for (const auto& c : cases) EXPECT_EQ(c.wide, fromUtf8(c.utf8)) << testing::PrintToString(c.utf8);
}

TEST(StringHelpers, CountingFormsAndCodePages) {
    std::wstring wide = L"old";
    // A null source returns 0 and leaves the target as it was.
    EXPECT_EQ(0, fromUtf8(nullptr, wide));
    EXPECT_EQ(L"old", wide);
    // The count includes the terminating zero: two characters give 3.
    EXPECT_EQ(3, fromUtf8("\xC3\xA9z", wide));
    EXPECT_EQ(L"\u00e9z", wide);

    std::string narrow = "old";
    // Code page 1252 is refused: the counting form returns 0 and keeps the old text, the returning
    // form gives an empty string.
    EXPECT_EQ(0, toMultiByte(L"x", 1252, narrow));
    EXPECT_EQ("old", narrow);
    EXPECT_EQ("", toMultiByte(L"x", 1252));
    // Code page 20127 is US-ASCII. Each character it lacks becomes a single question mark, even
    // one beyond U+FFFF, so two characters and the terminator count 3.
    EXPECT_EQ(3, toMultiByte(L"\u00e9\U0001F600", 20127, narrow));
    EXPECT_EQ("??", narrow);
    EXPECT_EQ(5, toMultiByte(L"a\u20ac", 65001, narrow));
    EXPECT_EQ("a\xE2\x82\xAC", narrow);
}

// Each byte maps to the character of the same value and back. Byte 0xE9 must become U+00E9 and not
// a sign-extended value where char is signed, and the zero byte at the front must not end the
// string. Going back, only the low eight bits stay, so U+20AC becomes AC.
TEST(StringHelpers, NarrowAndWideBytes) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::wstring wide = toWide(all);
    ASSERT_EQ(256u, wide.size());
    EXPECT_EQ(L'\u00e9', wide[0xE9]);
    EXPECT_EQ(all, toNarrow(wide));
    EXPECT_EQ("\xAC", toNarrow(L"\u20ac"));
    EXPECT_EQ(L"", toWide(""));
}

TEST(StringHelpers, Utf16RoundTripsAndLoneSurrogates) {
    const std::wstring text = L"A\u20ac\U0001F600\U0010FFFF";
    const std::u16string units = u"A\u20ac\U0001F600\U0010FFFF";
    EXPECT_EQ(units, toUtf16(text));
    EXPECT_EQ(text, fromUtf16(units));
    EXPECT_EQ(u"\uFFFDx", toUtf16(chars({0xDC00, 'x'})));
    EXPECT_EQ(u"\uFFFD", toUtf16(chars({0x110000})));

    struct Case {
        std::u16string units;
        std::wstring wide;
    };
    const Case cases[] = {
        {std::u16string{char16_t(0xD800), u'x'}, kFFFD + L"x"},
        {std::u16string{char16_t(0xDC00)}, kFFFD},
        {std::u16string{u'x', char16_t(0xD83D)}, L"x" + kFFFD},
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, kFFFD + kFFFD},  // pair in wrong order
    };
    for (const auto& c : cases) EXPECT_EQ(c.wide, fromUtf16(c.units));

    // U+1F600 is the pair D83D DE00, stored low byte first as 3D D8 00 DE. The expected string
    // needs its explicit length of 8 because it contains zero bytes.
    const std::string le = toUtf16le(L"A\u20ac\U0001F600");
    EXPECT_EQ(std::string("A\0\xAC\x20\x3D\xD8\x00\xDE", 8), le);
    // A trailing half unit is dropped, and a null pointer gives an empty string even with a length
    // of 4.
    const std::string odd = le + "\x41";
    EXPECT_EQ(L"A\u20ac\U0001F600", fromUtf16le(odd.data(), odd.size()));
    EXPECT_EQ(L"", fromUtf16le(nullptr, 4));
}

// The order is that of 16-bit units, not of code points. U+10000 starts with the unit D800 and so
// sorts before U+E000, although its code point is higher. U+1F600 and U+1F601 share D83D and are
// decided by DE00 against DE01.
TEST(StringHelpers, OrdersByUtf16CodeUnits) {
    struct Case {
        std::wstring a, b;
        bool less;
    };
    const Case cases[] = {
        {L"\U00010000", L"\uE000", true},  // surrogates sort below U+E000
        {L"\uE000", L"\U00010000", false},
        {L"\uD7FF", L"\U00010000", true},
        {L"\U0001F600", L"\U0001F601", true},
        {L"a", L"ab", true},
        {L"ab", L"a", false},
        {L"ab", L"ab", false},
        {L"B", L"a", true},
        {L"", L"a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.less, lessUtf16(c.a, c.b)) << testing::PrintToString(toUtf8(c.a)) << " < "
                                               << testing::PrintToString(toUtf8(c.b));
}

// Blanks are trimmed from both ends before the last character is checked, so a path that already
// ends in a backslash and a space gets no second one. A path with nothing left stays empty and
// does not turn into a lone backslash.
TEST(StringHelpers, AppendBackslash) {
    struct Case {
        std::wstring in, out;
    };
    const Case cases[] = {
        {L"C:\\Agent", L"C:\\Agent\\"},
        {L"C:\\Agent\\ ", L"C:\\Agent\\"},
        {L"\t C:\\Agent\r\n", L"C:\\Agent\\"},
        {L"", L""},
        {L" \t\v\f\r\n", L""},
    };
    for (const auto& c : cases) {
        std::wstring path = c.in;
        appendBackslash(path);
        EXPECT_EQ(c.out, path) << toUtf8(c.in);
    }
}

TEST(StringHelpers, Split) {
    struct Case {
        bool sort;
        std::wstring text, separators;
        std::vector<std::wstring> pieces;
    };
    // Every character of the separator string splits on its own, pieces are trimmed, and empty
    // ones are kept: ";a; b;;" has four separators and gives five pieces. Sorting follows UTF-16
    // units, which puts U+1F600 (D83D) before U+FFFD.
    const Case cases[] = {
        {false, L";a; b;;", L";", {L"", L"a", L"b", L"", L""}},
        {true, L"c, a ,b", L",", {L"a", L"b", L"c"}},
        {true, L"\uFFFD;\U0001F600;b;", L";", {L"", L"b", L"\U0001F600", L"\uFFFD"}},
        {false, L"10.0.0.1,10.0.0.2; 10.0.0.3", L",;", {L"10.0.0.1", L"10.0.0.2", L"10.0.0.3"}},
        {false, L"  ", L";", {L""}},
        {false, L"abc", L";", {L"abc"}},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> out = {L"stale"};
        split(c.sort, c.text, c.separators, out);
        EXPECT_EQ(c.pieces, out) << toUtf8(c.text);
    }

    // Empty text or an empty separator set leaves the output untouched, whereas text of blanks
    // alone replaces it with one empty piece.
    std::vector<std::wstring> out = {L"kept"};
    split(false, L"", L";", out);
    split(false, L"a;b", L"", out);
    EXPECT_EQ(std::vector<std::wstring>{L"kept"}, out);
}

TEST(StringHelpers, Join) {
    std::wstring out = L"kept";
    join({L"a", L"b", L"c"}, L";", out);
    EXPECT_EQ(L"a;b;c", out);
    join({L"a", L"", L"c"}, L", ", out);
    EXPECT_EQ(L"a, , c", out);
    join({L"only"}, L";", out);
    EXPECT_EQ(L"only", out);

    // An empty separator or an empty list is a no-op, so a caller that reuses the output still
    // finds its former content there.
    out = L"kept";
    join({L"a", L"b"}, L"", out);
    join({}, L";", out);
    EXPECT_EQ(L"kept", out);
}

TEST(StringHelpers, UuidToString) {
    // The bytes are printed in storage order; the first three groups are not byte-swapped.
    const std::uint8_t uuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ("01234567-89ab-cdef-fedc-ba9876543210", uuidToString(uuid));
    const std::uint8_t zero[16] = {};
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", uuidToString(zero));
}

TEST(StringHelpers, UtcOffsetsFollowTheTimeZone) {
    constexpr std::int64_t summer = 1468972800;  // 2016-07-20 00:00:00 UTC
    constexpr std::int64_t winter = 1452859200;  // 2016-01-15 12:00:00 UTC
    struct Case {
        const char* tz;
        std::int64_t at;
        std::wstring offset;
    };
    // POSIX zone strings count west of Greenwich as positive, so "IST-5:30" is east and gives
    // +05:30. The CET rule has summer time from the last Sunday of March to the last of October,
    // hence two offsets for one zone.
    const Case cases[] = {
        {"UTC0", summer, L"+00:00"},
        {"IST-5:30", summer, L"+05:30"},
        {"NST3:30", winter, L"-03:30"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, L"+02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, L"+01:00"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone tz(c.tz);
        EXPECT_EQ(c.offset, formatUtcOffset(c.at)) << c.tz;
    }

    struct Now {
        const char* tz;
        std::wstring offset;
    };
    // These zones have no summer time, so the result does not depend on the day the test runs.
    const Now fixed[] = {{"UTC0", L"+0000"}, {"IST-5:30", L"+0530"}, {"NST3:30", L"-0330"}};
    for (const auto& c : fixed) {
        ScopedTimeZone tz(c.tz);
        EXPECT_EQ(c.offset, getUtcOffset()) << c.tz;
    }
}

TEST(StringHelpers, FormatHttpDate) {
    ScopedTimeZone tz("IST-5:30");  // the result is UTC whatever the local zone
    EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 UTC", formatHttpDate(0, "fallback"));
    EXPECT_EQ("Fri, 15 Jul 2016 10:00:01 UTC", formatHttpDate(1468576801, "fallback"));
    EXPECT_EQ("Fri, 31 Dec 9999 23:59:59 UTC", formatHttpDate(253402300799, "fallback"));
    // Times before 1970 and from year 10000 on return the fallback, but the largest 64-bit value
    // returns an empty string instead.
    EXPECT_EQ("fallback", formatHttpDate(-1, "fallback"));
    EXPECT_EQ("fallback", formatHttpDate(253402300800, "fallback"));  // five-digit year
    EXPECT_EQ("", formatHttpDate(std::numeric_limits<std::int64_t>::max(), "fallback"));
}

TEST(StringHelpers, ParseDateTimeReadsTheDateAsLocalTime) {
    {
        // The zone written in the text is ignored: 02:00 is local time, which two hours east is
        // midnight UTC, 1468972800. Under UTC0 the same text gives 7200 seconds more.
        ScopedTimeZone tz("UTC-2");  // two hours east of UTC
        EXPECT_EQ(1468972800, parseDateTime("Wed, 20 Jul 2016 02:00:00 GMT"));
        EXPECT_EQ(1468972800, parseDateTime("Wed, 20 Jul 2016 02:00:00 -0700"));
    }
    {
        ScopedTimeZone tz("UTC0");
        EXPECT_EQ(1468980000, parseDateTime("Wed, 20 Jul 2016 02:00:00 GMT"));
        EXPECT_EQ(-1, parseDateTime(""));
        EXPECT_EQ(-1, parseDateTime("not a date at all"));
    }
}

}  // namespace

TEST(StringHelpers, AsciiCaseIgnoresOnlyLatinLetters) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // The two bracket characters and the last bytes of the accented pair differ by 0x20, just like
    // the two cases of a letter, so folding by that bit alone would wrongly match them.
    const Case cases[] = {
        {"Content-Type", "content-TYPE", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"\xC3\x89", "\xC3\xA9", false},  // no case beyond ASCII
        {"[", "{", false},                 // 0x5B and 0x7B are not letters
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.equal, equalsNoCaseAscii(c.a, c.b)) << c.a << " / " << c.b;
        const LessNoCaseAscii less;
        // Neither string being less must mean the same as equality, or an ordered container using
        // this comparison would disagree with equalsNoCaseAscii about duplicate keys.
        EXPECT_EQ(c.equal, !less(c.a, c.b) && !less(c.b, c.a)) << c.a << " / " << c.b;
    }
    EXPECT_TRUE(startsWithNoCaseAscii("Multipart/mixed", "multipart"));
    EXPECT_FALSE(startsWithNoCaseAscii("multi", "multipart"));
    EXPECT_TRUE(LessNoCaseAscii()("ab", "AC"));

    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r'}) EXPECT_TRUE(isAsciiBlank(c));
    // The no-break space and the ideographic space are not blanks here, and neither is the zero
    // character.
    for (char32_t c : {U'a', U'\0', char32_t(0xA0), char32_t(0x3000)}) EXPECT_FALSE(isAsciiBlank(c));
}
