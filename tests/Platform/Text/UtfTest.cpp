#include "Platform/Text/Utf.h"

#include <gtest/gtest.h>

using namespace VL::Platform::Text;

TEST(Utf, ConversionsRoundTripAndReplaceWhatIsNotUnicode) {
    const std::wstring text = L"a\u00e9\u20ac\U0001F600";
    EXPECT_EQ(toUtf8(text), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    bool valid = false;
    EXPECT_EQ(fromUtf8(toUtf8(text), &valid), text);
    EXPECT_TRUE(valid);
    auto bytes = toUtf16le(text);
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
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(fromUtf16le(bytes + 4, 2, &used), L"B");
    EXPECT_EQ(fromUtf16le(bytes, 3), L"A");                    // odd byte ignored
    const std::uint8_t lone[] = {0x3D, 0xD8, 'x', 0};         // high surrogate, then 'x'
    EXPECT_EQ(fromUtf16le(lone, sizeof lone), L"\uFFFDx");
    const std::uint8_t cut[] = {0x3D, 0xD8};
    EXPECT_EQ(fromUtf16le(cut, sizeof cut), L"\uFFFD");
}
