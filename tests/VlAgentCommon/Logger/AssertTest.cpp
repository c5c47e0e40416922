#include <gtest/gtest.h>

#include "LoggerFixture.h"
#include "VlAgentCommon/Logger/Assert.h"

using VL::Test::LoggerFixture;

namespace {

struct Checker {
    void check(int value) { VL_ASSERT(value + 1 == 3); }
};

}  // namespace

TEST_F(LoggerFixture, FailedAssertionLogsPrintsAndAborts) {
    Checker checker;
    checker.check(2);   // holds: nothing happens
    // The child sets the Logger up itself, so no Logger thread runs here while it forks.
    EXPECT_DEATH(
        {
            init(L"ERROR");
            checker.check(5);
        },
                 "ERROR\\[src\\\\AssertTest\\.cpp, \\{anonymous\\}::Checker::check:[0-9]+\\]: value \\+ 1 == 3");
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("] Assertion failed: value + 1 == 3  [{anonymous}::Checker::check][src\\AssertTest.cpp("),
              std::string::npos)
        << lines[0];
}
