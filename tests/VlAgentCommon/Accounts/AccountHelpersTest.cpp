/*
 * Checks what the account lookups answer for profiles, tokens and running processes, above all
 * when there is nothing to find. The profile test works on a private registry root, while the
 * process tests ask about real processes: the test itself and a child started under another uid.
 * Checks that depend on being root are left out otherwise.
 */
#include "Platform/Process/ChildProcess.h"

#include "VlAgentCommon/Accounts/AccountHelpers.h"

#include "Platform/Accounts/Accounts.h"
#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

TEST(AccountHelpers, ProfileGuid)
{
    VL::Test::PrivateRoot root;
    namespace Reg = VL::Platform::Registry;
    const std::wstring key = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-22-1-1000";
    ASSERT_TRUE(Reg::writeValue(key, L"Guid", Reg::Value::string(L"{1A2B3C4D-0000-0000-0000-00000000ABCD}")));
    // The braces are taken off and the stored upper case is kept.
    EXPECT_EQ(getProfileGuid(L"S-1-22-1-1000"), L"1A2B3C4D-0000-0000-0000-00000000ABCD");

    // This SID has no stored Guid, so each call makes up a new one and does not remember it. The
    // 36 characters are 32 hex digits and 4 dashes.
    const std::wstring a = getProfileGuid(L"S-1-22-1-1001");
    const std::wstring b = getProfileGuid(L"S-1-22-1-1001");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 36u);
    for (wchar_t c : a) EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || c == L'-');
}

TEST(AccountHelpers, TokensAndNames)
{
    // No token at all counts as a service account, so callers get true for null.
    EXPECT_TRUE(isLocalOrNetworkService(nullptr));
    EXPECT_FALSE(isLocalOrNetworkService(std::make_shared<VL::Platform::Token>(0, 0, std::vector<gid_t>{}, -1)));
    EXPECT_TRUE(isLocalOrNetworkService(std::make_shared<VL::Platform::Token>(33, 33, std::vector<gid_t>{}, -1)));

    std::optional<std::wstring> sid;
    getTokenSidString(nullptr, sid);
    EXPECT_FALSE(sid);
    getTokenSidString(std::make_shared<VL::Platform::Token>(0, 0, std::vector<gid_t>{}, -1), sid);
    // The well-known SID of the local system account, which stands for uid 0 here.
    EXPECT_EQ(sid, L"S-1-5-18");

    if (::geteuid() == 0) {
        EXPECT_EQ(getProcessUserName(::getpid()), L"NT AUTHORITY\\SYSTEM");
    }
    EXPECT_EQ(getProcessUserName(std::shared_ptr<VL::Platform::ProcessHandle>()), L"");
}

TEST(AccountHelpers, ProcessUserNameOfOtherOwners)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    struct Case {
        const char* name;
        uid_t uid;
        std::wstring expected;
    };
    const Case cases[] = {
        {"account", 65534, VL::Platform::Accounts::domainName() + L"\\" +
                               VL::Platform::Accounts::userName(65534).value_or(L"")},
        // A uid that no account names cannot be looked up: unknown.
        {"no account", 3999999, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a name for this uid the expected text would be just the domain and a backslash.
        if (c.uid == 65534 && !VL::Platform::Accounts::userName(65534)) continue;
        // The child sleeps long enough to be alive for both lookups, by pid and by handle.
        VL::Test::ChildProcess child({sleep, "30"}, c.uid, c.uid);
        ASSERT_GT(child.pid(), 0);
        EXPECT_EQ(getProcessUserName(child.pid()), c.expected);
        EXPECT_EQ(getProcessUserName(VL::Platform::ProcessHandle::open(child.pid())), c.expected);
    }
}
