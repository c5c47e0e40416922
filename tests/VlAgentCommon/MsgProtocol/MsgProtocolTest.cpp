/*
 * Checks MsgProtocol as a text of separated fields with a read position: appends build the text,
 * and nextToken returns the next field and moves past it. A token carries at most 19 characters,
 * yet the position always skips the whole field, so a cut field doesn't disturb the ones after it.
 * Reading past the last field gives empty tokens.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"

namespace {

// One case: build a message, then read `reads` fields; the expected text, the fields read and
// the read position after the last read.
struct Case {
    const char* name;
    std::function<void(MsgProtocol&)> build;
    std::wstring text;
    std::vector<std::wstring> reads;
    std::uint64_t positionAfter;
};

TEST(MsgProtocol, BuildsAndReadsFields) {
    const std::wstring field25 = L"ABCDEFGHIJKLMNOPQRSTUVWXY";
    // A separator comes before every field but the first, even when the first is empty, so empty
    // then "a" gives "\ta". Positions count the separators passed: the 25-character field ends at
    // 25, its tab makes 26 and "x" makes 27, though only 19 characters were returned. Reads at the
    // end leave the position where it is.
    const std::vector<Case> cases = {
        {"fresh message", [](MsgProtocol&) {}, L"", {L"", L""}, 0},
        {"a and an empty field", [](MsgProtocol& m) { m.appendString(L"a").appendString(L""); }, L"a\t",
         {L"a", L"", L""}, 2},
        {"empty, a", [](MsgProtocol& m) { m.appendString(nullptr).appendString(L"a"); }, L"\ta", {L"", L"a"}, 2},
        {"a, empty, b", [](MsgProtocol& m) { m.appendString(L"a").appendString(L"").appendString(L"b"); },
         L"a\t\tb", {L"a", L"", L"b", L""}, 4},
        {"one field has no separator", [](MsgProtocol& m) { m.appendUInt(702); }, L"702", {L"702", L""}, 3},
        {"25 characters are cut to 19 and the rest skipped",
         [&](MsgProtocol& m) { m.appendString(field25).appendString(L"x"); }, field25 + L"\tx",
         {field25.substr(0, 19), L"x"}, 27},
        {"a field of exactly 19", [](MsgProtocol& m) { m.appendString(L"1234567890123456789").appendInt(7); },
         L"1234567890123456789\t7", {L"1234567890123456789", L"7"}, 21},
        {"numbers", [](MsgProtocol& m) { m.appendInt(-5).appendUInt(UINT32_MAX).appendInt(INT32_MIN); },
         L"-5\t4294967295\t-2147483648", {L"-5", L"4294967295", L"-2147483648"}, 25},
        {"length limits the appended text", [](MsgProtocol& m) { m.appendString(L"abcdef", 3).appendString(L"ghi", 0); },
         L"abc\t", {L"abc", L""}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MsgProtocol m;
        c.build(m);
        EXPECT_EQ(m.text(), c.text);
        EXPECT_EQ(m.length(), c.text.size());
        for (const auto& expected : c.reads) {
            wchar_t buffer[MsgProtocol::kTokenBuffer];
            // Filled with a visible character so that a misplaced or missing terminator shows up
            // in the comparison instead of passing by luck on zeroed memory.
            std::wmemset(buffer, L'#', MsgProtocol::kTokenBuffer);
            m.nextToken(buffer);
            EXPECT_EQ(std::wstring(buffer), expected);
        }
        EXPECT_EQ(m.readPosition(), c.positionAfter);
    }
}

TEST(MsgProtocol, NumbersReadBackThroughWcstol) {
    MsgProtocol m;
    m.appendUInt(42).appendString(L"x7").appendString(L"").appendInt(-5);
    EXPECT_EQ(std::wcstol(m.nextToken().c_str(), nullptr, 10), 42);
    // wcstol gives 0 both for "x7" and for the empty field after it, so a reader can't tell either
    // from a real zero.
    EXPECT_EQ(std::wcstol(m.nextToken().c_str(), nullptr, 10), 0);
    EXPECT_EQ(std::wcstol(m.nextToken().c_str(), nullptr, 10), 0);
    EXPECT_EQ(std::wcstol(m.nextToken().c_str(), nullptr, 10), -5);
}

TEST(MsgProtocol, CopyContinuesWhereTheSourceStood) {
    MsgProtocol m;
    m.appendUInt(3).appendString(L"second").appendString(L"third");
    EXPECT_EQ(m.nextToken(), L"3");
    // The copy takes the read position along with the text: 2, just after "3\t".
    MsgProtocol copy(m);
    EXPECT_EQ(copy.nextToken(), L"second");
    EXPECT_EQ(copy.nextToken(), L"third");
    // The source is not moved by reads of the copy, and appending to the copy leaves it alone.
    copy.appendString(L"fourth");
    EXPECT_EQ(m.nextToken(), L"second");
    EXPECT_EQ(m.text(), L"3\tsecond\tthird");
    MsgProtocol assigned;
    assigned = m;
    // m had read "3" and "second" by the time of the assignment, so the target goes on with
    // "third".
    EXPECT_EQ(assigned.nextToken(), L"third");
}

TEST(MsgProtocol, VerticalTabLineStaysOneField) {
    MsgProtocol line;
    // Set before the appends, which write the separator between the fields.
    line.setSeparator(L'\v');
    line.appendString(L"a").appendString(L"b");
    EXPECT_EQ(line.text(), L"a\vb");
    EXPECT_EQ(line.nextToken(), L"a");
    EXPECT_EQ(line.nextToken(), L"b");

    MsgProtocol outer;
    // outer still separates with tabs, so the vertical tab is an ordinary character to it and the
    // whole line travels as one field.
    outer.appendUInt(3).appendString(line.text()).appendString(L"tail");
    EXPECT_EQ(outer.text(), L"3\ta\vb\ttail");
    EXPECT_EQ(outer.nextToken(), L"3");
    EXPECT_EQ(outer.nextToken(), L"a\vb");
    EXPECT_EQ(outer.nextToken(), L"tail");
}

TEST(MsgProtocol, ReceivedTextAndReadPosition) {
    MsgProtocol m;
    m.setText(L"702\tpayload with spaces, longer than nineteen\tend");
    EXPECT_EQ(m.nextToken(), L"702");
    // A reader takes a long field whole from the text, starting at the read position.
    const std::size_t start = static_cast<std::size_t>(m.readPosition());
    // start is 4, after "702\t", and the 41-character field ends at 45. Taking it with substr
    // doesn't move the read position, so the nextToken below still reads this field, cut to 19
    // characters, and then skips it. If the field were the last one, find would give npos and
    // substr would take the rest.
    const std::size_t stop = m.text().find(m.separator(), start);
    EXPECT_EQ(m.text().substr(start, stop - start), L"payload with spaces, longer than nineteen");
    EXPECT_EQ(m.nextToken(), L"payload with spaces");
    EXPECT_EQ(m.nextToken(), L"end");

    // A position set past the end reads as the end.
    m.setReadPosition(m.length() + 10);
    EXPECT_EQ(m.nextToken(), L"");
    // The position stays as it was set and isn't pulled back to the length.
    EXPECT_EQ(m.readPosition(), m.length() + 10);

    // Appending after setText of a non-empty text puts a separator first; of an empty text, none.
    m.setText(L"5");
    m.appendUInt(6);
    EXPECT_EQ(m.text(), L"5\t6");
    m.setText(L"");
    m.appendUInt(6);
    EXPECT_EQ(m.text(), L"6");
}

TEST(MsgProtocol, LongTextsGrowWholly) {
    MsgProtocol m;
    const std::wstring big(3000, L'z');
    for (int i = 0; i < 4; ++i) m.appendString(big);
    // Four fields of 3000 characters and three separators make 12003.
    EXPECT_EQ(m.length(), 4 * big.size() + 3);
    EXPECT_EQ(m.nextToken(), big.substr(0, 19));
    // 19 characters were returned, but the position is 3001, past the whole field and its
    // separator.
    EXPECT_EQ(m.readPosition(), big.size() + 1);
}

}  // namespace
