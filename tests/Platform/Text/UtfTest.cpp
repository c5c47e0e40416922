/*
 * Checks conversion between wide text, UTF-8 and UTF-16LE, mostly at the edges: malformed, cut
 * short or zero-terminated input. Bad input is replaced by U+FFFD instead of failing the call, and
 * fromUtf8 can report it through a flag.
 */
#include "Platform/Text/Utf.h"

#include <gtest/gtest.h>

using namespace VL::Platform::Text;

TEST(Utf, ConversionsRoundTripAndReplaceWhatIsNotUnicode) {
    // The four characters take one, two, three and four bytes in UTF-8.
    const std::wstring text = L"a\u00e9\u20ac\U0001F600";
    EXPECT_EQ(toUtf8(text), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    bool valid = false;
    EXPECT_EQ(fromUtf8(toUtf8(text), &valid), text);
    EXPECT_TRUE(valid);
    auto bytes = toUtf16le(text);
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00, each stored low byte first.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'a', 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(fromUtf16le(bytes.data(), bytes.size()), text);

    const std::vector<std::pair<std::string, std::wstring>> badUtf8 = {
        {"\xc0\xaf", L"\uFFFD\uFFFD"},      // overlong
        {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate: one per invalid byte
        {"a\xe2\x82", L"a\uFFFD"},          // cut short
        {"\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& [in, out] : badUtf8) {
        EXPECT_EQ(fromUtf8(in, &valid), out);
        EXPECT_FALSE(valid);
    }
    EXPECT_EQ(toUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}

TEST(Utf, Utf16StopsAtTheFirstZeroAndNeverReadsPastTheEnd) {
    const std::uint8_t bytes[] = {'A', 0, 0, 0, 'B', 0};
    std::size_t used = 0;
    EXPECT_EQ(fromUtf16le(bytes, sizeof bytes, &used), L"A");
    // The count includes the terminator: two bytes for "A" and two for the zero. Reading can
    // therefore go on at bytes + 4, as the next line does.
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(fromUtf16le(bytes + 4, 2, &used), L"B");
    EXPECT_EQ(fromUtf16le(bytes, 3), L"A");                    // odd byte ignored
    const std::uint8_t lone[] = {0x3D, 0xD8, 'x', 0};         // high surrogate, then 'x'
    EXPECT_EQ(fromUtf16le(lone, sizeof lone), L"\uFFFDx");
    const std::uint8_t cut[] = {0x3D, 0xD8};
    EXPECT_EQ(fromUtf16le(cut, sizeof cut), L"\uFFFD");
}

TEST(Utf, SequenceLengthsMatchWhatTheDecoderReads) {
    struct Case {
        std::string text;
        std::size_t pos, length;
    };
    const Case cases[] = {
        {"a", 0, 1},
        {"\xc3\xa9x", 0, 2},
        {"\xe2\x82\xac", 0, 3},
        {"\xf0\x9f\x98\x80", 0, 4},
        {"x\xe2\x82", 1, 2},      // cut short: the two bytes are one replacement
        {"\xe2\x82x", 0, 2},
        {"\xc0\xaf", 0, 1},       // overlong lead
        {"\xed\xa0\x80", 0, 1},   // encoded surrogate
        {"\x80\x80", 1, 1},       // stray continuation
    };
    for (const auto& c : cases) {
        // The length must agree with the decoder's replacements, or a caller stepping through the
        // text would split or merge characters.
        EXPECT_EQ(utf8SequenceLength(c.text, c.pos), c.length) << testing::PrintToString(c.text);
        // Each sequence is exactly one character of the decoded text.
        EXPECT_EQ(fromUtf8(std::string_view(c.text).substr(c.pos, c.length)).size(), 1u)
            << testing::PrintToString(c.text);
    }
}

TEST(Utf, Utf16UnitsKeepSurrogatesAndZeros) {
    char16_t units[2] = {};
    EXPECT_EQ(utf16Units(U'\U0001F600', units), 2);
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
    EXPECT_EQ(utf16Units(0xDC00, units), 1);  // a lone surrogate stays itself
    EXPECT_EQ(units[0], 0xDC00);
    // 0x110000 is one past the last code point, so it becomes U+FFFD, unlike the lone surrogate
    // above.
    EXPECT_EQ(utf16Units(0x110000, units), 1);
    EXPECT_EQ(units[0], 0xFFFD);

    const std::uint8_t bytes[] = {'A', 0, 0, 0, 'B', 0, 'C'};
    // Unlike fromUtf16le, this reads on past the zero. Seven bytes make three units, and the odd
    // last byte is dropped.
    EXPECT_EQ(unitsFromUtf16le(bytes, sizeof bytes), std::u16string(u"A\0B", 3));
    // A null pointer gives an empty text even with a length other than zero.
    EXPECT_EQ(unitsFromUtf16le(nullptr, 4), u"");
}
