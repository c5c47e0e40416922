// The service's configuration and event lines split into their records.
#include "Trayden/UiData/Configuration.h"
#include "Trayden/UiData/Event.h"

#include <gtest/gtest.h>

#include <vector>

namespace VL::UiData {
namespace {

// Checks how one line of text becomes a record: Event splits at vertical tabs, Configuration at
// "#". A case's line goes through the constructor, and fieldsOf lists the record's getters in the
// order of the line, so one vector comparison covers both values and positions. Fields the line
// lacks come back empty, and surplus ones are dropped.
std::vector<std::string> fieldsOf(const Event& e)
{
    return {e.action(),     e.timestamp(), e.applicationName(), e.applicationFilePath(), e.applicationFileHash(),
            e.policyName(), e.policyId(),  e.ruleName(),        e.ruleId()};
}

std::vector<std::string> fieldsOf(const Configuration& c)
{
    return {c.user(), c.userId(), c.machine(), c.machineId(), c.serverEndpoint(), c.clientState(), c.programVersion()};
}

// The line is wide text and the expected fields are UTF-8. Vectors also compare by size, so fields
// must list nine entries for an event and seven for a configuration, the empty ones included.
struct LineCase {
    const char* name;
    std::wstring line;
    std::vector<std::string> fields;

    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class EventLine : public testing::TestWithParam<LineCase> {};

TEST_P(EventLine, SplitsAtVerticalTabs)
{
    EXPECT_EQ(fieldsOf(Event(GetParam().line)), GetParam().fields);
}

// In EmptyMiddle two separators in a row keep an empty field, so "c" stays third. The tenth field
// of TenFields vanishes. In Unicode the one code point U+1F600 becomes four bytes, f0 9f 98 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventLine,
    testing::Values(
        LineCase{"Full",
                 L"blocked\v2026-Dec-15 10:00:00+0100\vcalc.exe\vC:\\Tools\\\vAB12\vPolicy\vP-1\vRule\vR-1",
                 {"blocked", "2026-Dec-15 10:00:00+0100", "calc.exe", "C:\\Tools\\", "AB12", "Policy", "P-1", "Rule",
                  "R-1"}},
        LineCase{"TwoFields", L"a\vb", {"a", "b", "", "", "", "", "", "", ""}},
        LineCase{"TenFields", L"1\v2\v3\v4\v5\v6\v7\v8\v9\v10", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        LineCase{"EmptyMiddle", L"a\v\vc", {"a", "", "c", "", "", "", "", "", ""}},
        LineCase{"Empty", L"", {"", "", "", "", "", "", "", "", ""}},
        LineCase{"Unicode", L"blocked\vt\vGr\u00fc\u00dfe\U0001F600.exe",
                 {"blocked", "t", "Gr\xc3\xbc\xc3\x9f" "e\xf0\x9f\x98\x80.exe", "", "", "", "", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

class ConfigurationLine : public testing::TestWithParam<LineCase> {};

TEST_P(ConfigurationLine, SplitsAtHashes)
{
    EXPECT_EQ(fieldsOf(Configuration(GetParam().line)), GetParam().fields);
}

// VerticalTabIsText shows that the event separator means nothing here: "a\vb#c" gives two fields,
// "a\vb" and "c".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationLine,
    testing::Values(LineCase{"Full", L"alice#U-1#host#M-1#srv.example#Connected#2.0.0.17",
                             {"alice", "U-1", "host", "M-1", "srv.example", "Connected", "2.0.0.17"}},
                    LineCase{"Short", L"alice##host", {"alice", "", "host", "", "", "", ""}},
                    LineCase{"Long", L"1#2#3#4#5#6#7#8", {"1", "2", "3", "4", "5", "6", "7"}},
                    LineCase{"VerticalTabIsText", L"a\vb#c", {"a\vb", "c", "", "", "", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace VL::UiData
