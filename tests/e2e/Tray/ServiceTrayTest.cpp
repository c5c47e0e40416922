// The tray program as the installed service runs it: Keelhold.exe under the supervisor in a
// private agent root finds a logged-on test account (a utmp entry of the test's own file and a
// process of the account with a display), starts the real Trayden.exe as that account, sends it
// the configuration, and a program the account's policy denies reaches it as an event with its
// notification page; the tray menu's policy update reaches the service; the service's stop ends
// the tray program and its window program.
#include "e2e/RoadWorld.h"
#include "e2e/Service/KeelholdWorld.h"

#include <sys/stat.h>

#include <map>

#include "Platform/Accounts/Accounts.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Token/Token.h"
#include "support/GuiSession.h"
#include "support/TestAccount.h"
#include "support/UtmpWriter.h"

namespace fs = std::filesystem;
using namespace VL::Test::Service;
namespace Road = VL::Test::Road;

namespace {

std::string text(const fs::path& path) { return readFile(path); }

std::vector<std::vector<std::string>> pageStarts(const fs::path& folder)
{
    std::vector<std::vector<std::string>> starts;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".tmp") continue;
        std::istringstream lines(text(it->path()));
        std::vector<std::string> args;
        for (std::string line; std::getline(lines, line);) args.push_back(line);
        starts.push_back(args);
    }
    return starts;
}

bool hasArgument(const std::vector<std::vector<std::string>>& starts, const std::string& argument)
{
    for (const auto& start : starts)
        for (const auto& a : start)
            if (a == argument) return true;
    return false;
}

// Lets other accounts pass through `path` and read it (not its siblings or children).
void openOne(const fs::path& path, bool folder)
{
    fs::permissions(path, folder ? fs::perms(0755) : fs::perms::others_read | fs::perms::group_read,
                    folder ? fs::perm_options::replace : fs::perm_options::add);
}

class ServiceTray : public KeelholdWorld {
protected:
    void SetUp() override
    {
        KeelholdWorld::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        account = VL::Test::TestAccount::create(why);
        ASSERT_NE(account, nullptr) << why;
        VL::Test::GuiOptions options;
        options.user = account->uid();
        why = VL::Test::GuiSession::unavailableReason(options);
        if (!why.empty()) GTEST_SKIP() << why;
        gui = std::make_unique<VL::Test::GuiSession>(options);

        // The tray program, a recording stand-in for the window program, the installed web
        // folder and icons, reachable by the account.
        for (fs::path p = install; p != p.root_path(); p = p.parent_path()) openOne(p, true);
        fs::copy_file(VL_TRAYDEN_PROGRAM, install / "vl_bin" / "Trayden.exe");
        pages = work.path() / "pages";
        fs::create_directories(pages);
        fs::permissions(work.path(), fs::perms(0755));
        fs::permissions(pages, fs::perms(01777));
        std::ofstream(install / "vl_bin" / "Chimebox.exe")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << pages.string() << "/$$.tmp' && mv '" << pages.string()
            << "/$$.tmp' '" << pages.string() << "/$$'\nexec sleep 60\n";
        const fs::path source = fs::path(VL_SOURCE_DIR) / "src" / "Trayden";
        fs::create_directories(install / "vl_ui");
        fs::copy(source / "web", install / "vl_ui" / "web", fs::copy_options::recursive);
        for (const char* icon : {"vl_tray.png", "vl_tray_scan.png"}) fs::copy_file(source / "icons" / icon, install / "vl_ui" / icon);
        for (fs::recursive_directory_iterator it(install / "vl_ui"), end; it != end; ++it) openOne(it->path(), it->is_directory());
        for (const auto& p : {install / "vl_ui", install / "vl_bin"}) openOne(p, true);
        fs::permissions(install / "vl_bin" / "Chimebox.exe", fs::perms(0755));
        fs::permissions(install / "vl_bin" / "Trayden.exe", fs::perms(0755));

        // The agent's key (only it) readable by the account, as an installed agent's is.
        fs::path key = VL::Platform::Locations::registryDir();
        openOne(key, true);
        for (const char* part : {"hkey_local_machine", "software", "corvane", "velmora agent"}) {
            key /= part;
            openOne(key, true);
        }
        openOne(key / "values.json", false);

        // The policy: the account's row denies one program.
        watched = services->path() / "watched";
        deniedHash = Road::uniqueProgram("/bin/true", watched / "denied-for-user", "servicetray");
        fs::permissions(watched, fs::perms(0755));
        fs::permissions(watched / "denied-for-user", fs::perms(0755));
        name = VL::Platform::Text::fromUtf8(account->name());
        auto& globals = VL::Core::ServiceGlobals::instance();
        ASSERT_TRUE(globals.mainStore->initialize() && globals.scanStore->initialize() &&
                    globals.monitorStore->initialize());
        Road::Ent::SettingsEntity user = Road::systemUser(false);
        user.UserUUID = L"tray-user-uuid";
        user.UserSID = VL::Platform::Token::sidOfUid(account->uid());
        user.UserName = name;
        user.UserDomain = VL::Platform::Accounts::domainName();
        user.DisplayNotifications = true;
        user.DisplaySystemTrayMenu = true;
        Road::writePolicy(false, {},
                          {{user, {{L"user-deny-rule", Road::En::PolicyRuleType::DenyExecution,
                                    Road::En::ExtendedTrust::Undefined, deniedHash}}}});
        globals.monitorStore->terminate();
        globals.scanStore->terminate();
        globals.mainStore->terminate();
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        std::ofstream(utmp).close();
        fs::permissions(utmp, fs::perms(0644));
    }

    void TearDown() override
    {
        if (session) session->kill();
        KeelholdWorld::TearDown();
    }

    std::unique_ptr<VL::Platform::StartedProcess> startAsAccount(const std::wstring& command,
                                                                  std::vector<std::string> environment)
    {
        VL::Platform::StartRequest request;
        request.commandLine = command;
        request.identity = VL::Platform::StartIdentity{account->uid(), account->gid(), {}};
        request.environment = std::move(environment);
        request.workingDirectory = account->home().string();
        std::string failure;
        auto started = VL::Platform::startProcess(request, failure);
        if (started && !started->resume(failure)) started.reset();
        return started;
    }

    fs::path userFolder() const { return account->home() / ".config" / "Corvane" / "VlAgent"; }
    std::string trayLog() const { return text(userFolder() / "Trayden.log"); }

    VL::Test::TempDir work;
    fs::path utmp = work.path() / "utmp";
    VL::Test::ScopedEnv utmpFile{"VL_UTMP_FILE", utmp.c_str()};
    VL::Test::ScopedEnv pause{"VL_TRAYDEN_NOTIFY_PAUSE_MS", "200"};
    std::unique_ptr<VL::Test::TestAccount> account;
    std::unique_ptr<VL::Test::GuiSession> gui;
    std::unique_ptr<VL::Platform::StartedProcess> session;
    fs::path pages;
    fs::path watched;
    std::wstring deniedHash;
    std::wstring name;
};

}  // namespace

TEST_F(ServiceTray, TheServiceStartsTheTrayProgramForTheLoggedOnUserAndItsEventsReachThePage)
{
    std::string out;
    ASSERT_EQ(setup({"--mode", "SVC", "--c", program.string(), "--l", "DEBUG"}, &out), 0) << out;
    ASSERT_EQ(setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(waitForState(Svc::State::Running)) << log();

    // The account logs on: a process of its desktop session with the display, and its entry.
    std::vector<std::string> env = gui->environment();
    env.push_back("HOME=" + account->home().string());
    session = startAsAccount(L"/bin/sleep 300", env);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(VL::Test::UtmpWriter(utmp).logon("77", account->name(), session->pid()));

    // Started within a user scan (a minute at most), confirmed, configured.
    const fs::path config = userFolder() / "web" / "data" / "configuration.xml";
    ASSERT_TRUE(eventually([&] { return text(config).find("<user>" + account->name() + "</user>") != std::string::npos; },
                           120s))
        << log() << trayLog();
    EXPECT_NE(text(config).find("<userId>tray-user-uuid</userId>"), std::string::npos) << text(config);
    EXPECT_NE(log().find("Received MSG_ACT_PROC_STARTED from Trayden.exe"), std::string::npos);
    EXPECT_FALSE(gui->screenshot("service-tray-icon").empty());

    // The account runs the denied program: the event is kept and its page opens.
    VL::Platform::StartRequest request;
    request.commandLine = VL::Platform::Text::fromUtf8((watched / "denied-for-user").string());
    request.identity = VL::Platform::StartIdentity{account->uid(), account->gid(), {}};
    std::string failure;
    auto blocked = VL::Platform::startProcess(request, failure);
    ASSERT_NE(blocked, nullptr) << failure;
    EXPECT_FALSE(blocked->resume(failure)) << "the denied program ran";
    EXPECT_NE(failure.find("execve (errno 1)"), std::string::npos) << failure;
    const fs::path events = userFolder() / "web" / "data" / "event-log.xml";
    EXPECT_TRUE(eventually([&] { return text(events).find("denied-for-user") != std::string::npos; }, 30s))
        << text(events) << log();
    EXPECT_TRUE(eventually([&] { return hasArgument(pageStarts(pages), "--page=notification.html"); }, 15s))
        << trayLog();
    EXPECT_NE(text(events).find("user-deny-rule"), std::string::npos) << text(events);

    // The tray menu's policy update reaches the service (its manual-update event).
    const auto panels = gui->waitForWindows("^panel$", 10s);
    ASSERT_FALSE(panels.empty());
    const auto g = gui->windowGeometry(panels[0]);
    gui->xdotool({"mousemove", std::to_string(g.x + g.width - g.height / 2),
                  std::to_string(g.y + g.height / 2)});
    gui->xdotool({"click", "3"});
    std::this_thread::sleep_for(700ms);
    gui->xdotool({"key", "Down"});
    gui->xdotool({"key", "Down"});
    gui->xdotool({"key", "Return"});
    EXPECT_TRUE(eventually([&] { return log().find("User triggered update.") != std::string::npos; }, 15s))
        << log();
    EXPECT_TRUE(eventually([&] { return trayLog().find("Sent update request to service.") != std::string::npos; }, 5s));

    // The service stops: the tray program ends and its window program with it.
    const auto record = Svc::Files::readStatus(Name);
    ASSERT_TRUE(record);
    ASSERT_EQ(::kill(record->supervisorPid, SIGTERM), 0);
    EXPECT_TRUE(waitForState(Svc::State::Stopped, 90s));
    EXPECT_TRUE(eventually([&] { return trayLog().find("CustomTaskbar closed") != std::string::npos; }, 30s))
        << trayLog();
    EXPECT_TRUE(eventually([&] { return trayLog().find("Gracefully terminated Chimebox process pid") != std::string::npos; }, 10s))
        << trayLog();
}
