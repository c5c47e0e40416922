/*
 * Checks the conversions behind the system facts: locale names, os-release text, the machine id
 * and time zone offsets. Most work on text passed in; the time zone test sets TZ instead, so it
 * changes the process's environment while it runs.
 */
#include "Platform/SystemFacts/SystemFacts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/TempDir.h"

using namespace VL::Platform;

TEST(SystemFacts, LocaleNames)
{
    struct Case {
        std::string name;
        std::wstring language;
        std::wstring country;
    };
    // Case is normalised, so "pt_br" gives country "BR", and what follows a dot or @ is dropped.
    // "C", "POSIX" and malformed names give two empty parts.
    const Case cases[] = {
        {"en_US.UTF-8", L"en", L"US"}, {"de_DE@euro", L"de", L"DE"}, {"fr", L"fr", L""},
        {"C", L"", L""},              {"POSIX", L"", L""},           {"", L"", L""},
        {"C.UTF-8", L"", L""},         {"pt_br", L"pt", L"BR"},       {"x1_!!", L"", L""},
    };
    for (const auto& c : cases) {
        const auto parts = SystemFacts::parseLocale(c.name);
        EXPECT_EQ(parts.language, c.language) << c.name;
        EXPECT_EQ(parts.country, c.country) << c.name;
    }
}

TEST(SystemFacts, OsRelease)
{
    auto release = SystemFacts::parseOsRelease(
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    // PRETTY_NAME wins over NAME, which serves only when the other is absent, as with Ubuntu
    // below.
    EXPECT_EQ(release.name, L"Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(release.majorVersion, 12u);
    EXPECT_FALSE(release.minorVersion);

    release = SystemFacts::parseOsRelease("NAME=Ubuntu\nVERSION_ID='22.04'\n");
    EXPECT_EQ(release.name, L"Ubuntu");
    EXPECT_EQ(release.versionId, L"22.04");
    EXPECT_EQ(release.majorVersion, 22u);
    // The parts are numbers, so "04" becomes 4, while versionId keeps the text. A version without
    // a dot leaves the minor part unset rather than 0.
    EXPECT_EQ(release.minorVersion, 4u);

    release = SystemFacts::parseOsRelease("# nothing\n");
    EXPECT_TRUE(release.name.empty());
    EXPECT_FALSE(release.majorVersion);
}

TEST(SystemFacts, MachineIdForm)
{
    EXPECT_EQ(SystemFacts::formatMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4\n"),
              L"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
    EXPECT_EQ(SystemFacts::formatMachineId("3D1219C7C4C5404AAA1F6D2A48ADFDA4"),
              L"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
    // One digit short: 31 instead of 32.
    EXPECT_FALSE(SystemFacts::formatMachineId("3d1219c7c4c5404aaa1f6d2a48adfda"));
    EXPECT_FALSE(SystemFacts::formatMachineId("zz1219c7c4c5404aaa1f6d2a48adfda4"));
    EXPECT_FALSE(SystemFacts::machineGuid("/nonexistent/machine-id"));
}

TEST(SystemFacts, TimeZoneBiasesAreTheStandardOffsetAndTheDaylightShift)
{
    struct Case {
        const char* zone;
        std::int32_t bias;
        std::int32_t daylightBias;
    };
    // Biases are minutes and positive to the east. Sydney is 660 ahead in January and 600 in July,
    // so its standard bias is 600 and the shift 60. POSIX rules count westward, so XST-5 means 300
    // minutes east.
    const Case cases[] = {
        {"UTC0", 0, 0},
        {"Europe/Berlin", 60, 60},          // northern daylight saving: January is standard
        {"America/New_York", -300, 60},
        {"Australia/Sydney", 600, 60},      // southern: July is standard
        {"Asia/Kolkata", 330, 0},           // no daylight saving, half-hour offset
        {"America/St_Johns", -210, 60},
        {"XST-5XDT,M3.2.0,M11.1.0", 300, 60},  // a POSIX rule, no zone file needed
    };
    for (const Case& c : cases) {
        VL::Test::ScopedEnv zone("TZ", c.zone);
        // The year is fixed so that the result does not depend on the day the test runs.
        const TimeZoneBiases biases = SystemFacts::timeZoneBiases(2026);
        EXPECT_EQ(biases.bias, c.bias) << c.zone;
        EXPECT_EQ(biases.daylightBias, c.daylightBias) << c.zone;
    }
    ::tzset();
}
