// The command line that service creation stores: the path quoted once, the level passed on
// only when it names one.
#include "Keelhold/Starter/ServiceStarter.h"

#include <gtest/gtest.h>

using VL::Starter::ServiceStarter;

TEST(ServiceCommandLine, QuotesThePathAndPassesOnlyALevelName)
{
    struct Case {
        std::string path;
        const char* level;  // nullptr: no "l"
        std::string expected;
    };
    const Case cases[] = {
        {"D:\\A B\\Keelhold.exe", "WARN", "\"D:\\A B\\Keelhold.exe\" --mode SVC --sc --l WARN"},
        {"/opt/agent/vl_bin/Keelhold.exe", nullptr, "\"/opt/agent/vl_bin/Keelhold.exe\" --mode SVC --sc --l DEBUG"},
        {"/opt/x", "ERROR", "\"/opt/x\" --mode SVC --sc --l ERROR"},
        // Not a level name: the default.
        {"/opt/x", "warn", "\"/opt/x\" --mode SVC --sc --l DEBUG"},
        {"/opt/x", "INFO --mode CMD", "\"/opt/x\" --mode SVC --sc --l DEBUG"},
        {"/opt/x", "", "\"/opt/x\" --mode SVC --sc --l DEBUG"},
        // One pair of quotes around the whole path is kept as it is.
        {"\"/opt/a b/x\"", "INFO", "\"/opt/a b/x\" --mode SVC --sc --l INFO"},
        // Any other quote is refused.
        {"\"/opt/a\" --mode CMD \"b\"", nullptr, ""},
        {"/opt/a\" --mode CMD", nullptr, ""},
        {"\"/opt/a", nullptr, ""},
        {"\"", nullptr, ""},
    };
    for (const Case& c : cases) {
        const std::string level = c.level ? c.level : "";
        EXPECT_EQ(ServiceStarter::serviceCommandLine(c.path, c.level ? &level : nullptr), c.expected)
            << c.path << " / " << (c.level ? c.level : "(none)");
    }
}
