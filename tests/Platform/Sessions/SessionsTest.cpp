/*
 * Writes utmp and lastlog files byte by byte into a temporary folder and checks what the session
 * queries read from them. The helpers build single utmp records and store them in order, with a
 * cut-off tail if wanted. Most queries get the file path directly; the others find it through an
 * environment variable, so the machine's own logon records do not affect the results.
 */
#include "Platform/Sessions/Sessions.h"

#include "Platform/Token/Token.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <utmp.h>

#include <cstring>
#include <fstream>
#include <vector>

using namespace VL::Platform;
using VL::Test::TempDir;

namespace {

// Fields not set here stay zero. strncpy fills the rest of a field with zeros, so the short names
// used here are terminated.
utmp entry(short type, pid_t pid, std::int32_t session, const char* user, std::int64_t time)
{
    utmp u{};
    u.ut_type = type;
    u.ut_pid = pid;
    u.ut_session = session;
    std::strncpy(u.ut_user, user, sizeof u.ut_user);
    std::strncpy(u.ut_line, "pts/1", sizeof u.ut_line);
    u.ut_tv.tv_sec = static_cast<std::int32_t>(time);
    return u;
}

// extraBytes adds filler after the last whole record, like a write that was interrupted.
void writeUtmp(const std::filesystem::path& file, const std::vector<utmp>& entries, std::size_t extraBytes = 0)
{
    std::ofstream out(file, std::ios::binary);
    for (const utmp& u : entries) out.write(reinterpret_cast<const char*>(&u), sizeof u);
    const std::string tail(extraBytes, 'x');
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

}  // namespace

// Session 500 is found by its pid, as its stored session is 0. Session 600 has two entries, 2000
// and 2500, and the later one wins. Sessions 700 and 800 exist but are not user entries, so they
// give -1.
TEST(Sessions, UtmpGivesTheLogonTimeOfTheSessionsLatestUserEntry)
{
    TempDir dir;
    const auto file = dir / "utmp";
    writeUtmp(file, {
                        entry(BOOT_TIME, 0, 0, "reboot", 100),
                        entry(USER_PROCESS, 500, 0, "alice", 1000),      // matched by the login pid
                        entry(USER_PROCESS, 610, 600, "bob", 2000),      // matched by the stored session
                        entry(DEAD_PROCESS, 700, 700, "carol", 3000),    // ended: not a logon
                        entry(USER_PROCESS, 611, 600, "bob", 2500),
                        entry(LOGIN_PROCESS, 800, 800, "LOGIN", 4000),
                    },
              100);  // a cut-off record at the end is ignored

    // Three of the six records are user entries, and they keep the order of the file.
    const auto users = Sessions::userProcesses(file);
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].user, L"alice");
    EXPECT_EQ(users[0].line, L"pts/1");
    EXPECT_EQ(users[1].session, 600);

    struct Case {
        pid_t session;
        std::int64_t expected;
    };
    // Session 0 must give -1 although alice's record stores 0 as its session: zero there means
    // that none is known.
    for (const Case& c : {Case{500, 1000}, Case{600, 2500}, Case{700, -1}, Case{800, -1}, Case{0, -1},
                          Case{-1, -1}, Case{12345, -1}}) {
        EXPECT_EQ(Sessions::sessionLogonTime(c.session, file), c.expected) << c.session;
    }
    EXPECT_EQ(Sessions::sessionLogonTime(500, dir / "missing"), -1);
    // A folder can be named as the file but holds no records, so the list is empty.
    EXPECT_TRUE(Sessions::userProcesses(dir.path()).empty());
}

TEST(Sessions, TheSystemUtmpFileComesFromTheLocation)
{
    TempDir dir;
    writeUtmp(dir / "utmp", {entry(USER_PROCESS, 42, 42, "dave", 7777)});
    VL::Test::ScopedEnv location("VL_UTMP_FILE", (dir / "utmp").c_str());
    EXPECT_EQ(Sessions::sessionLogonTime(42), 7777);
}

// A uid's record lies at uid times the record size. Zeros there, or a place beyond the end of the
// file such as uid 5000, mean never logged on and give 0. A file that cannot be read gives no
// value at all, so callers can tell the two apart.
TEST(Sessions, LastlogIsIndexedByUidAndHolesAreNeverLoggedOn)
{
    TempDir dir;
    const auto file = dir / "lastlog";
    {
        std::ofstream out(file, std::ios::binary);
        lastlog record{};
        record.ll_time = 1700000000;
        // Seeking past the start leaves a hole that reads as zeros, which is what uids 0 and 999
        // find. The writes that follow fill uids 1000, 1001 and 1002 in turn.
        out.seekp(static_cast<std::streamoff>(1000 * sizeof record));
        out.write(reinterpret_cast<const char*>(&record), sizeof record);
        record.ll_time = 0;
        out.write(reinterpret_cast<const char*>(&record), sizeof record);   // uid 1001: zero time
        record.ll_time = 1600000000;
        out.write(reinterpret_cast<const char*>(&record), sizeof record);   // uid 1002
    }
    struct Case {
        uid_t uid;
        std::int64_t expected;
    };
    for (const Case& c : {Case{1000, 1700000000}, Case{1001, 0}, Case{1002, 1600000000}, Case{0, 0}, Case{999, 0},
                          Case{5000, 0}}) {
        const auto time = Sessions::lastLogon(c.uid, file);
        ASSERT_TRUE(time.has_value()) << c.uid;
        EXPECT_EQ(*time, c.expected) << c.uid;
    }
    EXPECT_FALSE(Sessions::lastLogon(1000, dir / "missing").has_value());
    EXPECT_FALSE(Sessions::lastLogon(1000, dir.path()).has_value());

    VL::Test::ScopedEnv location("VL_LASTLOG_FILE", file.c_str());
    EXPECT_EQ(Sessions::lastLogon(1002), 1600000000);
}

TEST(Sessions, LocalAccountsHaveNoDnsDomain)
{
    // Built by hand and not taken from the running process, so the result does not depend on who
    // runs the test.
    const Token token(1000, 1000, {}, 1);
    EXPECT_EQ(Sessions::logonDnsDomain(token), L"");
}
