/*
 * Checks when UserEnvironment reads a user's variables, how it answers lookups, and that it stays
 * unloaded when the token is null or belongs to no account.
 */
#include "Keelhold/PolicyEvaluator/UserEnvironment.h"

#include "Platform/Environment/UserEnvironmentBlock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using VL::PolicyEvaluator::UserEnvironment;

TEST(UserEnvironment, LoadsOnFirstNeedWithUpperCaseNamesAndTheFirstEntryWinning)
{
    VL::Test::PrivateRoot root;
    const auto file = VL::Platform::UserEnvironmentBlock::machineFile();
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first find reads it. Both names become TOOLS, and C:\Tools comes first.
    std::ofstream(file) << "Tools=C:\\Tools\nTOOLS=C:\\Second\n";
    UserEnvironment environment(VL::Platform::Token::ofCurrentProcess());
    EXPECT_FALSE(environment.isLoaded());
    EXPECT_EQ(L"C:\\Tools", environment.find(L"TOOLS").value_or(L"?"));
    EXPECT_TRUE(environment.isLoaded());
    EXPECT_EQ(L"C:", environment.find(L"SYSTEMDRIVE").value_or(L"?"));
    EXPECT_FALSE(environment.find(L"Tools").has_value());  // names are looked up upper case
    EXPECT_FALSE(environment.find(L"").has_value());
    EXPECT_FALSE(environment.find(L"NO_SUCH_NAME").has_value());
    // The service's own environment is not the user's.
    VL::Test::ScopedEnv own("VL_POLICY_TEST_NAME", "forged");
    // Loads again while the variable is set in this process; the values read earlier could not
    // have contained it anyway.
    EXPECT_TRUE(environment.load());
    EXPECT_FALSE(environment.find(L"VL_POLICY_TEST_NAME").has_value());
}

TEST(UserEnvironment, WithoutAnAccountItStaysUnloadedAndTriesAgain)
{
    UserEnvironment none(nullptr);
    EXPECT_FALSE(none.load());
    EXPECT_FALSE(none.find(L"SYSTEMDRIVE").has_value());
    EXPECT_FALSE(none.isLoaded());

    // Unlike above a token exists, but its uid is expected to have no account. token() still
    // returns it after the failed load.
    UserEnvironment stranger(std::make_shared<VL::Platform::Token>(4000000000u, 4000000000u, std::vector<gid_t>{}, -1));
    EXPECT_FALSE(stranger.find(L"SYSTEMDRIVE").has_value());
    EXPECT_FALSE(stranger.isLoaded());
    EXPECT_EQ(4000000000u, stranger.token()->uid());
}

}  // namespace
