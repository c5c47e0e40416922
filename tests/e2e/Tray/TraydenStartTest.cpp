// Start-up of the real tray program for a login account on a private display: the checks
// that end it before anything is shown (exit codes, no log), the per-user files restored from
// the installed ones, the l10n fallback, the run without a tray host, and what it links.
#include "e2e/Tray/TrayWorld.h"

#include <utmpx.h>

#include <cstring>

using namespace VL::Test::Tray;

namespace {

// A utmp entry on a display, as a display manager writes it (the line names the display).
bool logonOnDisplay(const fs::path& file, const std::string& user, const std::string& display, pid_t pid)
{
    if (::utmpxname(file.c_str()) != 0) return false;
    ::setutxent();
    utmpx entry{};
    entry.ut_type = USER_PROCESS;
    entry.ut_pid = pid;
    std::strncpy(entry.ut_id, "x0", sizeof entry.ut_id);
    std::strncpy(entry.ut_line, display.c_str(), sizeof entry.ut_line);
    std::strncpy(entry.ut_user, user.c_str(), sizeof entry.ut_user);
    const bool written = ::pututxline(&entry) != nullptr;
    ::endutxent();
    return written;
}

}  // namespace

TEST_F(TrayWorld, StartUpChecksEndTheProgramBeforeItLogs)
{
    startDisplay(false);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::wstring> options;
        int status;        // 8-bit exit status
        const char* told;  // on standard error
    };
    const std::vector<Case> cases = {
        {"unknown option", [] {}, {L"--colour=blue"}, 255, "Unknown long option 'colour'"},
        {"the help ends the start-up too", [] {}, {L"--help"}, 255, ""},
        {"a slash does not start an option", [] {}, {L"/locale", L"en"}, 255, "Unexpected parameter '/locale'"},
        {"no install folder in the registry",
         [] {
             VL::Platform::Registry::deleteValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                                 L"Application Path");
         },
         {L"--locale=en"}, 18, "Trayden.exe: the agent's registry value \"Application Path\" is missing"},
        {"another user's session on this display",
         [this] {
             VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                                L"Application Path",
                                                VL::Platform::Registry::Value::string(install.wstring()));
             openToEveryone(root.path() / "registry");
             ASSERT_TRUE(logonOnDisplay(utmp, "root", gui->display(), 1));
         },
         {L"--locale=en"}, 18, "Trayden.exe: this user is not the user of the session on this display"},
    };
    for (const auto& c : cases) {
        c.prepare();
        const std::size_t mark = readFile(trayErrors()).size();
        auto* run = runTrayden(c.options);
        ASSERT_NE(run, nullptr) << c.name;
        EXPECT_EQ(exitOf(*run, 20000), std::optional<int>(c.status)) << c.name << "\n" << readFile(trayErrors());
        EXPECT_NE(readFile(trayErrors()).find(c.told, mark), std::string::npos) << c.name << "\n" << readFile(trayErrors());
        EXPECT_FALSE(fs::exists(userFolder() / "Trayden.log")) << c.name << ": the refused start wrote a log";
    }
}

TEST_F(TrayWorld, MissingUserFilesAreRestoredAndAnUnknownLocaleFallsBackToEnglish)
{
    startDisplay(true);
    // A user folder from an earlier run: an event in the log, but no configuration.
    const std::string oldLog = "<?xml version=\"1.0\"?>\n<events to=\"t1\" from=\"t1\"><event action=\"blocked\" "
                               "timestamp=\"t1\"/></events>\n";
    writeFile(userData("event-log.xml"), oldLog);
    giveToAccount(userFolder());
    // The account's own session on this display counts as a match.
    ASSERT_TRUE(logonOnDisplay(utmp, account->name(), gui->display(), 1));

    auto* run = runTrayden({L"--locale", L"xx"});
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(logHas("Trayden OnInit() exit")) << log() << readFile(trayErrors());
    EXPECT_EQ(readFile(userData("configuration.xml")), kConfiguration);
    EXPECT_EQ(readFile(userData("event-log.xml")), kEventLog) << "a restored data folder resets the event log";
    EXPECT_TRUE(fs::exists(userFolder() / "web" / "l10n" / "en.xml"));
    EXPECT_TRUE(fs::exists(userFolder() / "web" / "l10n" / "date-formats.json"));
    const std::string text = log();
    EXPECT_NE(text.find("Using default en.xml instead of xx.xml"), std::string::npos) << text;
    EXPECT_NE(text.find("Agent hands over the locale information. Locale = xx"), std::string::npos);
    EXPECT_NE(text.find("User L10 folder was not existing and is created now."), std::string::npos);
    EXPECT_EQ(count(text, "**** Trayden has been started ****"), 1u);
    EXPECT_FALSE(exitOf(*run, 0)) << "it runs on";

    // The tray icon is in the tray host's panel.
    const auto panels = gui->waitForWindows("^panel$", 5s);
    EXPECT_FALSE(panels.empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(gui->screenshot("trayden-icon-in-panel").empty());
    run->kill();
}

TEST_F(TrayWorld, WithoutATrayHostItRunsOnWithoutItsIconAndSaysSoOnce)
{
    startDisplay(false);
    auto* run = runTrayden({L"--locale=en"});
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(logHas("Trayden OnInit() exit")) << log() << readFile(trayErrors());
    // Far beyond the icon's tries at the shortened pause (102 x 100 ms): no end with 42.
    EXPECT_FALSE(exitOf(*run, 12000)) << log();
    const std::string text = log();
    EXPECT_EQ(count(text, "There is no tray host on this display. Trayden runs without its icon."), 1u) << text;
    EXPECT_EQ(count(text, "**** Trayden has been started ****"), 1u);
    run->kill();
}

TEST(TraydenProgram, LinksNoSqlcipher)
{
    const std::string command = std::string("readelf -d '") + VL_TRAYDEN_PROGRAM + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    ASSERT_NE(output.find("(NEEDED)"), std::string::npos) << output;
    EXPECT_EQ(output.find("sqlcipher"), std::string::npos) << output;
    EXPECT_EQ(output.find("libsqlite3"), std::string::npos) << output;
}
