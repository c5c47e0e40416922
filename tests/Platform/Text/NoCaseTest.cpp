/*
 * Checks comparison and prefix matching that ignore the case of ASCII letters only. Both take the
 * text's full length into account, and an embedded zero is a character like any other.
 */
#include "Platform/Text/NoCase.h"

#include <gtest/gtest.h>

using namespace VL::Platform::Text;

TEST(NoCase, EqualityFoldsLettersAndNothingElse) {
    struct Case {
        std::wstring a, b;
        bool equal;
    };
    const Case cases[] = {
        {L"", L"", true},
        {L"StringFileInfo", L"stringfileinfo", true},
        {L"\\Device\\HarddiskVolume1", L"\\DEVICE\\harddiskvolume1", true},
        {L"abc", L"abd", false},
        {L"abc", L"abcd", false},
        {L"abcd", L"abc", false},
        {L"", L"a", false},
        {L"[", L"{", false},        // same letter distance as case, but not letters
        {L"@", L"`", false},
        {std::wstring(L"a\0b", 3), std::wstring(L"A\0B", 3), true},  // the whole length counts
        {std::wstring(L"a\0b", 3), L"a", false},
        // No program sets a locale: only ASCII letters fold, as they always have.
        {L"\u00c4", L"\u00e4", false},
        {L"\u00e9t\u00e9", L"\u00e9T\u00e9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << testing::PrintToString(c.a) << " " << testing::PrintToString(c.b);
        // Swapping the sides must not change the answer, which would reveal folding or a length
        // check applied to one side only.
        EXPECT_EQ(equalsNoCase(c.b, c.a), c.equal);
    }
}

TEST(NoCase, PrefixesFoldAsEqualityDoes) {
    struct Case {
        std::wstring text, prefix;
        bool starts;
    };
    // The match is by characters, not path parts: "\\Devices" fails because its "s" stands where
    // the prefix has a backslash. An empty prefix fits every text, the empty one included.
    const Case cases[] = {
        {L"\\Device\\Mup\\server", L"\\device\\", true},
        {L"\\device", L"\\DEVICE\\", false},  // prefix longer than the text
        {L"anything", L"", true},
        {L"", L"", true},
        {L"", L"a", false},
        {L"\\Devices", L"\\device\\", false},
        {L"C:\\dir", L"c:", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(startsWithNoCase(c.text, c.prefix), c.starts) << testing::PrintToString(c.text);
}
