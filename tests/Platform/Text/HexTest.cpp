/*
 * Checks hex encoding in both letter cases and decoding, which takes either case but is otherwise
 * strict: one bad character or an odd count refuses the whole text.
 */
#include "Platform/Text/Hex.h"

#include <gtest/gtest.h>

using namespace VL::Platform::Text;

TEST(Hex, EncodesTwoDigitsABytePerCase) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string lower, upper;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{0x00}, "00", "00"},
        {{0x0f, 0xf0}, "0ff0", "0FF0"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef", "0123456789ABCDEF"},
        {{0xff, 0x80, 0x7f}, "ff807f", "FF807F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(c.bytes), c.lower);
        EXPECT_EQ(toHex(c.bytes, HexCase::Upper), c.upper);
        EXPECT_EQ(toHex(c.bytes.data(), c.bytes.size()), c.lower);
        // The empty text decodes to an empty vector, which is a success and not the same as the
        // nullopt given for bad input.
        EXPECT_EQ(fromHex(c.lower), c.bytes) << c.lower;
        EXPECT_EQ(fromHex(c.upper), c.bytes) << c.upper;
    }
}

TEST(Hex, DecodingRefusesAnythingButPairsOfDigits) {
    const std::pair<std::string, std::optional<std::vector<std::uint8_t>>> cases[] = {
        {"aB", std::vector<std::uint8_t>{0xab}},
        {"abc", std::nullopt},      // odd count
        {"0g", std::nullopt},
        {"g0", std::nullopt},
        {"0x12", std::nullopt},     // no prefix
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"1-", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
        {"\xc3\xa9", std::nullopt},  // not ASCII
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(fromHex(text), bytes) << testing::PrintToString(text);

    // Every byte value is tried. Where char is signed, those from 128 up arrive as negative
    // numbers, and they too must give a negative result instead of a digit's value.
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        EXPECT_EQ(hexDigitValue(ch) >= 0, digit) << c;
    }
    EXPECT_EQ(hexDigitValue('7'), 7);
    EXPECT_EQ(hexDigitValue('c'), 12);
    EXPECT_EQ(hexDigitValue('F'), 15);
}
