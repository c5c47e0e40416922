// The service tool as an install step or an administrator runs it: failure actions and start
// types are set from their texts, read back in the same form, and a text that names none
// changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFixture.h"
#include "support/FileText.h"
#include "support/ProgramRun.h"

namespace Svc = VL::Platform::Service;
using namespace std::chrono_literals;
using VL::Test::ProgramRun;
using VL::Test::readFile;

namespace {

class Vlsc : public ::testing::Test {
protected:
    // The tool's exit code; its output in `output`.
    int vlsc(const std::vector<std::string>& args)
    {
        const auto out = services.path() / "vlsc.out";
        ProgramRun run(VL_VLSC_PROGRAM, args, out);
        const int code = run.wait(30s).value_or(-1000);
        output = readFile(out);
        return code;
    }

    VL::Test::ServiceRoot services;
    std::string output;
};

}  // namespace

TEST_F(Vlsc, FailureActionsAndStartTypesComeFromTheirTextsOrNotAtAll)
{
    ASSERT_EQ(vlsc({"create", "Tool", "--type", "kernel", "--start", "demand", "--image", "/bin/true"}), 0) << output;
    ASSERT_EQ(vlsc({"qfailure", "Tool"}), 0);
    EXPECT_EQ(output, "RESET 0\nACTIONS\n");
    ASSERT_EQ(vlsc({"failure", "Tool", "--reset", "86400", "--actions", "restart/0/none/60000/restart/4294967295"}), 0)
        << output;
    const std::string stored = "RESET 86400\nACTIONS restart/0/none/60000/restart/4294967295\n";
    ASSERT_EQ(vlsc({"qfailure", "Tool"}), 0);
    EXPECT_EQ(output, stored);

    const struct {
        std::vector<std::string> args;
        int exit;
    } refused[] = {
        {{"failure", "Tool", "--actions", "restart"}, 2},            // a type without its delay
        {{"failure", "Tool", "--actions", "restart/0/"}, 2},         // an empty part
        {{"failure", "Tool", "--actions", "reboot/0"}, 2},           // no reboots here
        {{"failure", "Tool", "--actions", "restart/-1"}, 2},
        {{"failure", "Tool", "--actions", "restart/4294967296"}, 2},
        {{"failure", "Tool", "--reset", "1"}, 2},                    // no actions given
        {{"failure", "Tool", "--reset", "x", "--actions", "none/0"}, 2},
        {{"failure", "Missing", "--actions", "none/0"}, 1},
        {{"config", "Tool", "--start", "boot"}, 2},
        {{"config", "Tool"}, 2},
    };
    for (const auto& c : refused) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(vlsc(c.args), c.exit) << output;
        ASSERT_EQ(vlsc({"qfailure", "Tool"}), 0);
        EXPECT_EQ(output, stored) << "changed";
    }

    // Start types: a disabled service does not start; system start is a driver's.
    ASSERT_EQ(vlsc({"config", "Tool", "--start", "disabled"}), 0) << output;
    EXPECT_EQ(vlsc({"start", "Tool"}), 3);
    EXPECT_NE(output.find("Windows error 1058"), std::string::npos) << output;
    ASSERT_EQ(vlsc({"config", "Tool", "--start", "system"}), 0) << output;
    ASSERT_EQ(vlsc({"create", "Own", "--type", "own", "--start", "demand", "--image", "/bin/true"}), 0) << output;
    EXPECT_EQ(vlsc({"config", "Own", "--start", "system"}), 3);
    EXPECT_NE(output.find("Windows error 87"), std::string::npos) << output;
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error, Svc::Access::Query);
    ASSERT_TRUE(manager);
    Svc::ServiceConfig config;
    ASSERT_EQ(manager->openService(L"Tool", error)->queryConfig(config), 0u);
    EXPECT_EQ(config.startType, Svc::StartType::System);
    ASSERT_EQ(manager->openService(L"Own", error)->queryConfig(config), 0u);
    EXPECT_EQ(config.startType, Svc::StartType::Demand);
}
