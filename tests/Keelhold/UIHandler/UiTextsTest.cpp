// The lines the tray program reads: the event line ("\v" fields), the configuration line ("#"
// fields), the middle cut in UTF-16 units and the UI state a client keeps.
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/UIHandler/UiTexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "support/TempDir.h"

using namespace VL::UIHandler;

namespace {

// Every separator ends a field, so n separators give n + 1 fields and an empty text gives one
// empty field. "a\v" splits into "a" and "", which lets the tests notice a missing or extra field
// at the end of a line.
std::vector<std::wstring> split(const std::wstring& text, wchar_t separator)
{
    std::vector<std::wstring> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        fields.push_back(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
        if (at == std::wstring::npos) return fields;
        start = at + 1;
    }
}

// UTF-16 units of a text held as code points.
std::size_t units(const std::wstring& text)
{
    std::size_t n = 0;
    // A code point above 0xFFFF takes two UTF-16 units. A surrogate pair held as two wchar_t
    // values also counts as two, one for each value, so both ways of holding the same character
    // measure alike.
    for (wchar_t c : text) n += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
    return n;
}

// The character at position i is the digit i % 10, so the start and end of a cut text show where
// it was cut. digits(12) is "012345678901".
std::wstring digits(std::size_t n)
{
    std::wstring text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<wchar_t>(L'0' + i % 10);
    return text;
}

// One wchar_t above 0xFFFF: a single element of the string, but two units towards a limit. This
// needs a wchar_t wider than 16 bits.
const wchar_t Astral = static_cast<wchar_t>(0x1F600);

}  // namespace

TEST(UiTexts, MiddleCutKeepsBothEndsAndNeverHalfACharacter)
{
    const std::wstring folder300 = digits(300);
    struct Case {
        const char* name;
        std::wstring text;
        std::size_t limit;
        std::wstring expected;
    };
    // The expected cuts give the head limit / 2 units and the tail what remains after the three
    // dots. For 256 that is 128 + 3 + 125, so a text of 300 resumes at 300 - 125 = 175. For 9 it
    // is 4 + 3 + 2. Where an edge would split a character the result is one unit shorter: 129
    // astral characters leave 64 in the head and 62 in the tail, 128 + 3 + 124 = 255 units.
    const Case cases[] = {
        {"short", L"abc", 256, L"abc"},
        {"exactly the limit", digits(256), 256, digits(256)},
        {"300 characters", folder300, 256, folder300.substr(0, 128) + L"..." + folder300.substr(175)},
        {"odd limit", digits(20), 9, L"0123...89"},
        // 127 digits and an astral character: the head takes 127 units, not half of it.
        {"astral at the head edge", digits(127) + Astral + digits(200), 256,
         digits(127) + L"..." + (digits(127) + Astral + digits(200)).substr(328 - 125)},
        // An astral character across the tail's first unit is left out.
        {"astral at the tail edge", digits(200) + Astral + digits(124), 256,
         digits(128) + L"..." + digits(124)},
        // Two units that form a pair count as one character.
        {"a surrogate pair held as two units", digits(127) + L"\xD83D\xDE00" + digits(200), 256,
         digits(127) + L"..." + digits(200).substr(75)},
        {"an astral text that fits", std::wstring(128, Astral), 256, std::wstring(128, Astral)},
        {"an astral text that does not", std::wstring(129, Astral), 256,
         std::wstring(64, Astral) + L"..." + std::wstring(62, Astral)},
    };
    for (const Case& c : cases) {
        const std::wstring cut = middleCut(c.text, c.limit);
        EXPECT_EQ(cut, c.expected) << c.name;
        // The limit is checked in units, not in wchar_t elements, because a text of astral
        // characters has half as many elements as units.
        EXPECT_LE(units(cut), c.limit) << c.name;
    }
}

TEST(UiTexts, EventLineHasNineFieldsInOrderWithCutsAndPackages)
{
    const std::wstring longName = digits(300);
    // Rule texts are cut at a smaller limit than file names. 200 characters become 64 + 3 + 61 =
    // 128 units, so the tail resumes at 200 - 61 = 139.
    const std::wstring longRule = digits(200);
    const std::wstring text = composeEventText(L"blocked", L"2027-01-15T13:00:00+0500", longName, L"C:\\apps\\", L"HASH",
                                               longRule, L"policy-id", longRule, L"rule-id");
    const auto fields = split(text, L'\v');
    // The count must stop the test when it is wrong, since the lines below index the fields
    // directly.
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[0], L"blocked");
    EXPECT_EQ(fields[1], L"2027-01-15T13:00:00+0500");
    EXPECT_EQ(fields[2], longName.substr(0, 128) + L"..." + longName.substr(175));
    EXPECT_EQ(fields[3], L"C:\\apps\\");
    EXPECT_EQ(fields[4], L"HASH");
    EXPECT_EQ(fields[5], longRule.substr(0, 64) + L"..." + longRule.substr(139));
    EXPECT_EQ(fields[6], L"policy-id");
    EXPECT_EQ(fields[7], fields[5]);
    EXPECT_EQ(fields[8], L"rule-id");

    struct Case {
        const char* name;
        std::wstring appName;
        std::wstring folder;
        std::wstring shownName;
        std::wstring shownFolder;
    };
    const std::wstring package = L"C:\\Program Files\\WindowsApps\\Pkg_1.0_x64__id";
    // For a manifest the folder's last part, up to its first "_", is shown as the name:
    // "Pkg_1.0_x64__id" gives "Pkg". The folder then loses its closing backslash and a trailing
    // AppxMetadata part. Other files keep both fields as given, backslash included.
    const Case cases[] = {
        {"a package manifest", L"AppxManifest.xml", package + L"\\", L"Pkg", package},
        {"a bundle manifest", L"AppxBundleManifest.xml", package + L"\\AppxMetadata\\", L"Pkg", package},
        {"a manifest in AppxMetadata", L"AppxManifest.xml", package + L"\\AppxMetadata\\", L"Pkg", package},
        {"a package without \"_\"", L"AppxManifest.xml", L"C:\\Apps\\Plain\\", L"Plain", L"C:\\Apps\\Plain"},
        {"the name's case counts", L"appxmanifest.xml", package + L"\\", L"appxmanifest.xml", package + L"\\"},
        {"any other file", L"tool.exe", L"C:\\Apps\\Pkg_1\\", L"tool.exe", L"C:\\Apps\\Pkg_1\\"},
    };
    for (const Case& c : cases) {
        const auto f = split(composeEventText(L"a", L"t", c.appName, c.folder, L"h", L"p", L"i", L"r", L"j"), L'\v');
        ASSERT_EQ(f.size(), 9u) << c.name;
        EXPECT_EQ(f[2], c.shownName) << c.name;
        EXPECT_EQ(f[3], c.shownFolder) << c.name;
    }
}

// The event literal is written in two pieces because a hex escape takes in every hex digit that
// follows: "\x01e" would be one character instead of U+0001 and "e".
TEST(UiTexts, SeparatorsInsideFieldsBecomeSpaces)
{
    // Linux file names may hold tabs, vertical tabs and line ends.
    const std::wstring event = composeEventText(L"blocked", L"t", L"a\vb\tc\nd\x01" L"e", L"/tmp/x\v/", L"h", L"p#1",
                                                L"i", L"r", L"j");
    const auto fields = split(event, L'\v');
    ASSERT_EQ(fields.size(), 9u);
    // Each control character becomes one space, so the field keeps its length and the line still
    // splits into nine fields.
    EXPECT_EQ(fields[2], L"a b c d e");
    EXPECT_EQ(fields[3], L"/tmp/x /");
    EXPECT_EQ(fields[5], L"p#1");   // "#" only separates configuration fields

    // The domain before the backslash is dropped and each "#" becomes a space, so "HOST\ann#1" is
    // shown as "ann 1". State 2 comes out as the word "Connected".
    const std::wstring configuration = composeConfigurationText(L"HOST\\ann#1", L"uuid", L"HOST#2", L"machine",
                                                                L"https://server/#x", 2, L"1.0.5");
    EXPECT_EQ(split(configuration, L'#'),
              (std::vector<std::wstring>{L"ann 1", L"uuid", L"HOST 2", L"machine", L"https://server/ x", L"Connected",
                                         L"1.0.5"}));
}

TEST(UiTexts, ConfigurationLineCarriesTheStateTextAndTheAgentVersion)
{
    VL::Test::PrivateRoot root;
    const std::wstring agentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";
    ASSERT_TRUE(VL::Platform::Registry::writeValue(agentKey, L"Version", VL::Platform::Registry::Value::string(L"4.2")));
    ASSERT_TRUE(VL::Platform::Registry::writeValue(agentKey, L"Build", VL::Platform::Registry::Value::string(L"1187")));
    // A version of two parts is filled up with a zero before the build number is added: "4.2" and
    // "1187" give "4.2.0.1187".
    EXPECT_EQ(agentVersionText(), L"4.2.0.1187");

    struct Case {
        std::int32_t state;
        std::wstring text;
    };
    // A state without a text, such as -1 or 9, leaves its field empty. Both separators stay, so
    // the version remains the seventh field.
    const Case cases[] = {{0, L"Never-Connected"}, {1, L"Rebuilding-Database"}, {2, L"Connected"},
                          {3, L"Not-Connected"},   {-1, L""},                   {9, L""}};
    for (const Case& c : cases) {
        // The name starts after the last backslash, not the first: "DOM\sub\bob" gives "bob".
        const std::wstring line = composeConfigurationText(L"DOM\\sub\\bob", L"u-1", L"HOST", L"m-1", L"https://s",
                                                           c.state, agentVersionText());
        EXPECT_EQ(line, L"bob#u-1#HOST#m-1#https://s#" + c.text + L"#4.2.0.1187") << c.state;
    }
    // A key without a domain is all name.
    EXPECT_EQ(split(composeConfigurationText(L"bob", L"", L"", L"", L"", 0, L""), L'#')[0], L"bob");
}

TEST(UiTexts, UiStateKeepsLongFieldsWhole)
{
    const std::wstring uuid = L"6f1c2a9e-0d4b-4c55-9a7e-3b2f8d1e4c60";
    struct Case {
        std::wstring text;
        UiState expected;
    };
    // A number other than 0 reads as true, also 5 and -1. Fields missing from the end of the line
    // stay empty or false, so a lone UUID is still accepted.
    const Case cases[] = {
        {uuid + L"\tscan\t1\t0", {uuid, L"scan", true, false}},
        {uuid + L"\tdefault\t0\t1", {uuid, L"default", false, true}},
        {uuid + L"\tdefault\t5\t-1", {uuid, L"default", true, true}},
        {L"", {L"", L"", false, false}},
        {uuid, {uuid, L"", false, false}},
    };
    for (const Case& c : cases) {
        const UiState s = UiState::parse(c.text);
        EXPECT_EQ(s.userUuid, c.expected.userUuid) << toUtf8(c.text);
        EXPECT_EQ(s.icon, c.expected.icon) << toUtf8(c.text);
        EXPECT_EQ(s.hide, c.expected.hide) << toUtf8(c.text);
        EXPECT_EQ(s.notify, c.expected.notify) << toUtf8(c.text);
    }
    // Writing uses the form that parse reads, with flags as 1 and 0. A flag read from "5" would
    // therefore be written back as "1".
    EXPECT_EQ((UiState{uuid, L"scan", true, false}).message().text(), uuid + L"\tscan\t1\t0");
    // A message begins with its opcode as a decimal number, and a tab comes before each field
    // after it.
    EXPECT_EQ(guiMessage(GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON, L"scan").text(), L"4\tscan");
    EXPECT_EQ(switchesMessage(false, true).text(), L"5\t0\t1");
    // The event line is one field of its message.
    EXPECT_EQ(guiMessage(GUI_OPCODE_TRANSFER_EVENT, L"a\vb").text(), L"3\ta\vb");
}
