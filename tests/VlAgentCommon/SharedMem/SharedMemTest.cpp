/*
 * Checks how text passes through the fixed UTF-16 field of a shared memory item, and how the
 * client side answers bad arguments. putItemText must refuse what does not fit with its
 * terminator, while takeItemText must cope with any content, since another process may have
 * written it. Items are filled with a known unit first, so untouched or missing units show up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VlAgentCommon/SharedMem/ClientSharedMem.h"
#include "VlAgentCommon/SharedMem/SharedMemBlock.h"

namespace {

SharedMemItem filledItem(char16_t unit) {
    SharedMemItem item;
    // Clears the fields beside the text as well, so that no test depends on leftover stack
    // contents.
    std::memset(&item, 0, sizeof item);
    for (auto& u : item.text) u = unit;
    return item;
}

TEST(SharedMemItemText, WritesAndReadsUtf16WithinTheField) {
    struct Case {
        const char* name;
        std::wstring text;
        bool accepted;
        std::vector<char16_t> units;   // expected start of the field (with the terminator)
    };
    const std::wstring max(1023, L'a');
    // The field holds 1024 units including the terminator, so 1023 is the longest text. Characters
    // above U+FFFF count as two units: 1022 + 2 = 1024 is refused. An empty units list leaves the
    // check to the round trip.
    const std::vector<Case> cases = {
        {"empty", L"", true, {0}},
        {"tab fields", L"2\tx", true, {u'2', u'\t', u'x', 0}},
        {"astral character as a surrogate pair", L"\U0001F600!", true, {0xD83D, 0xDE00, u'!', 0}},
        {"1023 units", max, true, {}},
        {"1024 units", max + L"b", false, {}},
        {"1022 units and one pair make 1024", std::wstring(1022, L'a') + L"\U00010000", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedMemItem item = filledItem(u'#');
        EXPECT_EQ(putItemText(item, c.text), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(item.text[0], u'#') << "a refused text leaves the field alone";
            continue;
        }
        for (std::size_t i = 0; i < c.units.size(); ++i) EXPECT_EQ(item.text[i], c.units[i]) << i;
        EXPECT_EQ(takeItemText(item), c.text);
    }
}

TEST(SharedMemItemText, ReadsWhateverAPeerLeftInTheField) {
    struct Case {
        const char* name;
        std::vector<char16_t> units;   // written from the start, then a zero unless full
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {"lone high surrogate", {u'a', 0xD800, u'b'}, L"a\uFFFDb"},
        {"lone low surrogate", {0xDC00}, L"\uFFFD"},
        {"reversed pair", {0xDE00, 0xD83D}, L"\uFFFD\uFFFD"},
        {"stops at the first zero", {u'a', 0, u'b'}, L"a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The zeros left behind the copied units act as the terminator.
        SharedMemItem item = filledItem(0);
        std::memcpy(item.text, c.units.data(), c.units.size() * sizeof(char16_t));
        EXPECT_EQ(takeItemText(item), c.expected);
    }
    // No terminator anywhere: 1023 units, never a read past the field.
    SharedMemItem full = filledItem(u'z');
    // Fills what follows the text with nonzero bytes, so a read that ran on would pick up extra
    // characters instead of stopping at a lucky zero.
    std::memset(&full.result, 0x41, sizeof full.result + sizeof full.unused);
    EXPECT_EQ(takeItemText(full), std::wstring(1023, L'z'));
    // A pair cut at the last unit read becomes one replacement character.
    SharedMemItem cut = filledItem(u'y');
    // Unit 1022 is the last one read. Its partner at 1023 lies beyond the limit, so the first half
    // stands alone.
    cut.text[1022] = 0xD83D;
    cut.text[1023] = 0xDE00;
    EXPECT_EQ(takeItemText(cut), std::wstring(1022, L'y') + L"\uFFFD");
}

TEST(ClientSharedMem, RefusesAnotherNumberAndSendsNothingUnattached) {
    // Nothing is taken over for a number that is not the inherited section's.
    for (const std::int64_t number : {std::int64_t{0}, std::int64_t{1}, std::int64_t{7}, std::int64_t{-4},
                                      std::int64_t{1} << 40})
        EXPECT_EQ(ClientSharedMem::GetSharedMemBlock(number), nullptr) << number;
    // The old text shows that the message replaces the previous content and is not appended.
    std::wstring error = L"old";
    EXPECT_FALSE(ClientSharedMem::SharedMemBlockSendMsg(nullptr, MSG_ACT_PROC_STARTED, error));
    EXPECT_EQ(error, L"SharedMemBlockSendMsg pointer is NULL.");
}

}  // namespace
