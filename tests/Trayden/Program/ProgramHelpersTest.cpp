// The tray program's helpers: the window program's argument vector and the command line that
// carries it unchanged through the platform's start routine (hostile values included, and a
// real start that prints what it got), the user of the session on a display (utmp line, the
// login process's DISPLAY, logind records, nothing found), and the timings from the
// environment.
#include <gtest/gtest.h>

#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "Platform/Accounts/Accounts.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/Text/Utf.h"
#include "Trayden/Program/ChimeboxStart.h"
#include "Trayden/Program/SessionOwner.h"
#include "Trayden/Program/TraydenTimings.h"
#include "support/TempDir.h"

using namespace VL::Tray;
namespace fs = std::filesystem;

namespace {

// Writes one user session into the given utmp file and tells whether it was stored. utmpxname
// switches the file for the whole process, so it is named again on each call and the position is
// rewound before the write.
bool logon(const fs::path& file, const std::string& user, const std::string& line, pid_t pid, const char* id)
{
    if (::utmpxname(file.c_str()) != 0) return false;
    ::setutxent();
    utmpx entry{};
    entry.ut_type = USER_PROCESS;
    entry.ut_pid = pid;
    // pututxline replaces an entry with the same id instead of adding one, so each session in a
    // test needs an id of its own. The fields are fixed in width; strncpy fills the rest with
    // zeros and leaves out the terminator when a value fills the field.
    std::strncpy(entry.ut_id, id, sizeof entry.ut_id);
    std::strncpy(entry.ut_line, line.c_str(), sizeof entry.ut_line);
    std::strncpy(entry.ut_user, user.c_str(), sizeof entry.ut_user);
    const bool written = ::pututxline(&entry) != nullptr;
    ::endutxent();
    return written;
}

std::wstring qualifiedSelf() { return VL::Platform::Accounts::qualifiedName(::geteuid()); }
std::string selfName() { return VL::Platform::Text::toUtf8(VL::Platform::Accounts::userName(::geteuid()).value_or(L"")); }

}  // namespace

TEST(ChimeboxStart, EveryValueStaysOneArgumentThroughTheCommandLine)
{
    PageRequest request;
    request.uiFolder = L"/opt/agent dir/vl_ui/web";
    // The quote followed by something that looks like an option would become a second --parent if
    // the value were not escaped on the way to the command line.
    request.page = L"notification.html\" --parent=1";
    // An empty value still yields its argument, '--x=', so the vector keeps its length.
    request.width = L"";
    request.height = L"180";
    request.locale = L"e\\\"n";
    request.l10nFile = L"C:\\trailing\\";
    request.parent = 4242;
    const auto arguments = chimeboxArguments(request);
    EXPECT_EQ(arguments, (std::vector<std::wstring>{
                             L"--messagepath=unused", L"--path=/opt/agent dir/vl_ui/web",
                             L"--page=notification.html\" --parent=1", L"--x=", L"--y=180", L"--locale=e\\\"n",
                             L"--l10n=C:\\trailing\\", L"--parent=4242"}));

    // Joining and splitting must be inverse: empty arguments, blanks, tabs, lone quotes and
    // backslashes before a quote or at the end are the places where quoting can lose or merge
    // arguments.
    const std::vector<std::vector<std::wstring>> vectors = {
        arguments,
        {L"/bin/prog", L"", L"a b", L"\t", L"\"", L"\\", L"\\\\\"", L"x\\\\", L"\"\"", L"end"},
        {L"/bin/prog", L"ünïcode ☃", L"a\"b\"c", L"\\\\server\\share\\"},
    };
    for (const auto& v : vectors) EXPECT_EQ(VL::Platform::splitCommandLine(commandLineOf(v)), v);
}

TEST(ChimeboxStart, TheStartedProgramGetsTheVectorAndCanBeAskedToClose)
{
    VL::Test::TempDir dir;
    const fs::path script = dir.path() / "record.sh";
    const fs::path out = dir.path() / "args";
    // One argument is written per line, so the test values hold no line break. exec turns the
    // shell into the sleep under the same process id, which keeps the child alive for the checks
    // of its end.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << "'\nexec sleep 30\n";
    fs::permissions(script, fs::perms(0755));
    const std::vector<std::wstring> arguments = {L"--page=a b.html", L"--x=", L"--l10n=\"q\"\\"};
    std::string failure;
    auto child = ChimeboxProcess::start(VL::Platform::Text::fromUtf8(script.string()), arguments, failure);
    ASSERT_NE(child, nullptr) << failure;
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The shell creates the file before printf fills it, so its existence alone does not mean the
    // arguments are there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(out);
    std::vector<std::wstring> got;
    for (std::string line; std::getline(in, line);) got.push_back(VL::Platform::Text::fromUtf8(line));
    EXPECT_EQ(got, arguments);
    EXPECT_FALSE(child->ended());
    EXPECT_TRUE(child->askToClose());
    EXPECT_TRUE(child->waitForEnd(3000));
    EXPECT_TRUE(child->ended());

    // A program that cannot be executed must come back as no child and a message naming the failed
    // call, not as a child that ends at once.
    auto missing = ChimeboxProcess::start(VL::Platform::Text::fromUtf8((dir.path() / "none").string()), {}, failure);
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(failure.find("execve"), std::string::npos) << failure;
}

TEST(SessionOwner, TheSessionOnTheDisplayNamesItsUser)
{
    VL::Test::TempDir dir;
    const fs::path utmp = dir.path() / "utmp";
    const fs::path logind = dir.path() / "sessions";
    fs::create_directories(logind);
    // pututxline adds to an existing file and does not create one.
    std::ofstream(utmp).close();
    const std::string other = "someone-else";

    // Nothing on the display yet.
    EXPECT_EQ(displaySessionUser(":5", utmp, logind), std::nullopt);
    EXPECT_EQ(displaySessionUser("", utmp, logind), std::nullopt);

    // A terminal session elsewhere does not count; the display manager's entry on :5 does.
    ASSERT_TRUE(logon(utmp, other, "pts/3", 1, "p3"));
    EXPECT_EQ(displaySessionUser(":5", utmp, logind), std::nullopt);
    ASSERT_TRUE(logon(utmp, selfName(), ":5", 1, "d5"));
    EXPECT_EQ(displaySessionUser(":5.0", utmp, logind), qualifiedSelf()) << "a screen number is the same display";
    EXPECT_EQ(displaySessionUser(":6", utmp, logind), std::nullopt);

    // A login process whose environment names the display.
    VL::Platform::StartRequest request;
    request.commandLine = L"/bin/sleep 30";
    request.environment = {"DISPLAY=:7"};
    std::string failure;
    auto login = VL::Platform::startProcess(request, failure);
    ASSERT_NE(login, nullptr) << failure;
    ASSERT_TRUE(login->resume(failure)) << failure;
    // The line pts/9 says nothing about a display, so only the environment of this process can tie
    // the session to :7. It therefore has to be alive during the lookup and is killed after it.
    ASSERT_TRUE(logon(utmp, selfName(), "pts/9", login->pid(), "p9"));
    EXPECT_EQ(displaySessionUser(":7", utmp, logind), qualifiedSelf());
    login->kill();

    // logind's record of a graphical session.
    std::ofstream(logind / "c4") << "# This is private data.\nUID=4321\nUSER=" << other << "\nACTIVE=1\nDISPLAY=:8\n";
    std::ofstream(logind / "c5") << "USER=" << other << "\nACTIVE=0\nDISPLAY=:9\n";
    // The expected name is built from the record's USER text and the domain, so this user needs no
    // account on the machine.
    EXPECT_EQ(displaySessionUser(":8", utmp, logind),
              VL::Platform::Accounts::domainName() + L"\\" + VL::Platform::Text::fromUtf8(other));
    EXPECT_EQ(displaySessionUser(":9", utmp, logind), std::nullopt) << "an inactive session is nobody's display";
}

TEST(TraydenTimings, ThePausesComeFromTheEnvironmentWithinBounds)
{
    struct Case {
        const char* pause;
        const char* retry;
        int pauseMs;
        int retryMs;
    };
    // A value counts only as a whole number within bounds: '12x' and the empty string fall back to
    // 500, and 600001 falls back to 10000 rather than to the nearest limit, while 0 is accepted.
    for (const Case c : {Case{nullptr, nullptr, 10000, 500}, Case{"250", "20", 250, 20}, Case{"-1", "abc", 10000, 500},
                         Case{"600001", "12x", 10000, 500}, Case{"0", "", 0, 500}}) {
        VL::Test::ScopedEnv pause("VL_TRAYDEN_NOTIFY_PAUSE_MS", c.pause);
        VL::Test::ScopedEnv retry("VL_TRAYDEN_ICON_RETRY_MS", c.retry);
        const auto timings = TraydenTimings::fromEnvironment();
        EXPECT_EQ(timings.notificationPauseMs, c.pauseMs) << (c.pause ? c.pause : "unset");
        EXPECT_EQ(timings.iconRetryMs, c.retryMs) << (c.retry ? c.retry : "unset");
    }
}
