/*
 * Checks how Token turns Unix ids into SID texts and back, which account kind a uid counts as, and
 * what a token read from a live process holds. Most tokens are built from literal ids; the process
 * tests read one with ofCurrentProcess or ofProcess and compare it with ids the system calls
 * report or set. Accounts supplies the uid boundary and the administrator groups, and the last
 * test covers its UID_MIN parser and naming.
 */
#include "Platform/Accounts/Accounts.h"
#include "Platform/Token/Token.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace VL::Platform;

TEST(Token, SidTexts)
{
    // Uid 0 leaves the S-1-22-1 pattern and gets the LocalSystem SID; gid 0 has no such exception.
    EXPECT_EQ(Token::sidOfUid(0), L"S-1-5-18");
    EXPECT_EQ(Token::sidOfUid(1000), L"S-1-22-1-1000");
    EXPECT_EQ(Token::sidOfGid(0), L"S-1-22-2-0");
    EXPECT_EQ(Token::sidOfGid(27), L"S-1-22-2-27");

    struct Case {
        std::wstring sid;
        std::optional<uid_t> uid;
        std::optional<gid_t> gid;
    };
    // Every text goes through both parsers, so a uid text must also yield no gid and the reverse.
    // 12x has trailing text, 99999999999 exceeds 32 bits, and the Administrators SID stands for no
    // single gid.
    const Case cases[] = {
        {L"S-1-5-18", 0u, std::nullopt},
        {L"S-1-22-1-1000", 1000u, std::nullopt},
        {L"S-1-22-2-27", std::nullopt, 27u},
        {L"S-1-22-1-", std::nullopt, std::nullopt},
        {L"S-1-22-1-12x", std::nullopt, std::nullopt},
        {L"S-1-22-1-99999999999", std::nullopt, std::nullopt},
        {L"S-1-5-32-544", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Token::uidOfSid(c.sid), c.uid) << std::string(c.sid.begin(), c.sid.end());
        EXPECT_EQ(Token::gidOfSid(c.sid), c.gid) << std::string(c.sid.begin(), c.sid.end());
    }
}

TEST(Token, AccountKinds)
{
    const uid_t first = Accounts::uidMin();
    struct Case {
        uid_t uid;
        bool system;
        bool service;
    };
    // The boundary comes from the machine: with a uidMin of 1000 the rows are uids 0, 1, 999 and
    // 1000, and 1000 is already an ordinary user.
    const Case cases[] = {{0, true, false}, {1, false, true}, {first - 1, false, true}, {first, false, false}};
    for (const auto& c : cases) {
        Token token(c.uid, 100, {}, -1);
        EXPECT_EQ(token.isLocalSystem(), c.system) << c.uid;
        EXPECT_EQ(token.isLocalOrNetworkService(), c.service) << c.uid;
    }
    Token root(0, 0, {}, -1);
    EXPECT_TRUE(root.isAdministrator());
    const auto groups = root.groupSids();
    // Order matters here: the primary group comes first and the Administrators SID last.
    EXPECT_EQ(groups.front(), L"S-1-22-2-0");
    EXPECT_EQ(groups.back(), L"S-1-5-32-544");
}

TEST(Token, SudoGroupMakesAnAdministrator)
{
    const auto sudo = Accounts::gidOfName(L"sudo");
    const auto wheel = Accounts::gidOfName(L"wheel");
    if (!sudo && !wheel) GTEST_SKIP() << "no sudo or wheel group here";
    const gid_t admin = sudo ? *sudo : *wheel;
    // Both tokens share uid and gid, so only the supplementary group can make the difference.
    EXPECT_TRUE(Token(4321, 4321, {admin}, -1).isAdministrator());
    EXPECT_FALSE(Token(4321, 4321, {}, -1).isAdministrator());
}

TEST(Token, CurrentProcess)
{
    const auto token = Token::ofCurrentProcess();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid(), ::geteuid());
    EXPECT_EQ(token->gid(), ::getegid());
    EXPECT_EQ(token->sessionId(), ::getsid(0));
    EXPECT_FALSE(Token::ofProcess(0));
}

// Real and effective ids differ, and the groups are several: the token takes the effective ones.
TEST(Token, AnotherProcessActsAsItsEffectiveIds)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change another process's ids";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const gid_t groups[] = {5, 6, 7};
        // The uid changes last, because leaving uid 0 gives up the right to set groups and gids.
        // Real, effective and saved ids all differ, so reading the wrong one shows.
        const bool set = ::setgroups(3, groups) == 0 && ::setresgid(11, 12, 13) == 0 && ::setresuid(21, 22, 23) == 0;
        const char byte = set ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child has set its ids. The parent's write end is closed, so a child that
    // dies early gives 0 here instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto token = Token::ofProcess(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child is killed and reaped, so a failure here leaves no paused
    // process behind.
    ASSERT_EQ(byte, 'y');
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid(), 22u);
    EXPECT_EQ(token->gid(), 12u);
    EXPECT_EQ(token->groups(), (std::vector<gid_t>{5, 6, 7}));
}

TEST(Accounts, UidMinAndNames)
{
    EXPECT_EQ(Accounts::parseUidMin("# comment\nUID_MIN\t\t\t 500\n"), 500u);
    // Neither a commented-out line nor SYS_UID_MIN counts as UID_MIN, so the default of 1000
    // applies.
    EXPECT_EQ(Accounts::parseUidMin("#UID_MIN 5\nSYS_UID_MIN 100\n"), 1000u);
    EXPECT_EQ(Accounts::parseUidMin("UID_MIN abc\n"), 1000u);
    EXPECT_EQ(Accounts::parseUidMin(""), 1000u);
    EXPECT_EQ(Accounts::qualifiedName(0), L"NT AUTHORITY\\SYSTEM");
    const std::wstring domain = Accounts::domainName();
    EXPECT_FALSE(domain.empty());
    for (wchar_t c : domain) EXPECT_FALSE(c >= L'a' && c <= L'z');
    // A uid without an account is named by its number. 4000000000 lies above the signed 32-bit
    // range, so a signed conversion would print -294967296.
    EXPECT_EQ(Accounts::qualifiedName(4000000000u), domain + L"\\4000000000");
}
