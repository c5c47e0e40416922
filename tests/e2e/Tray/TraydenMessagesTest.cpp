// The real tray program started by the service's messenger master for a login account on a
// private display with a tray host: the start confirmation, the configuration and event
// messages in the per-user files, the notification pages (window-program starts with their
// argument vectors), the scan icon, hide, the notification switch, the pacing of a burst, the
// menu commands on the tray icon, and the shutdown that ends the program and its window.
#include "e2e/Tray/TrayWorld.h"

#include "VlAgentCommon/SharedMem/SharedMemBlock.h"

using namespace VL::Test::Tray;

namespace {

std::wstring eventLine(const std::wstring& name, const std::wstring& time)
{
    return L"blocked\v" + time + L"\v" + name + L"\v/opt/tools/\vABCDEF0123\vPolicy <A>\vpol-1\vRule & co\vrule-1";
}

bool processGone(int pid)
{
    // A reaped process leaves no entry; one not yet reaped is a zombie.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

}  // namespace

class TraydenMessages : public TrayWorld {
protected:
    void startTray()
    {
        startDisplay(true);
        trayPid = startByMaster();
        ASSERT_GT(trayPid, 0) << "the messenger master could not start the tray program";
        ASSERT_TRUE(eventually([&] { return receivedId(static_cast<std::int32_t>(MSG_ACT_PROC_STARTED)); }, 20s))
            << log();
    }
    std::int64_t trayPid = 0;
};

TEST_F(TraydenMessages, ServiceMessagesReachTheFilesTheIconAndThePages)
{
    VL::Test::ScopedEnv pause("VL_TRAYDEN_NOTIFY_PAUSE_MS", "200");
    startTray();

    // The configuration, twice: written once, with the session's locale.
    const std::wstring config = L"alice#user-uuid-1#WORKSTATION#machine-uuid-1#server.example:8443#Connected#2.0.0.17";
    ASSERT_TRUE(send(GUI_OPCODE_TRANSFER_CONFIGURATION, {config}));
    ASSERT_TRUE(send(GUI_OPCODE_TRANSFER_CONFIGURATION, {config}));
    ASSERT_TRUE(eventually([&] { return readFile(userData("configuration.xml")).find("<user>alice</user>") != std::string::npos; }))
        << readFile(userData("configuration.xml"));
    const std::string written = readFile(userData("configuration.xml"));
    for (const char* part : {"<locale>en</locale>", "<userId>user-uuid-1</userId>", "<machine>WORKSTATION</machine>",
                             "<machineId>machine-uuid-1</machineId>", "<serverEndpoint>server.example:8443</serverEndpoint>",
                             "<clientState>Connected</clientState>", "<programVersion>2.0.0.17</programVersion>"})
        EXPECT_NE(written.find(part), std::string::npos) << part << "\n" << written;
    EXPECT_TRUE(logHas("config is identical to previous one - ignoring ..."));

    // An event: the newest entry of the event log, and its notification page.
    ASSERT_TRUE(send(GUI_OPCODE_TRANSFER_EVENT, {eventLine(L"first.exe", L"2026-12-15 21:00:01")}));
    ASSERT_TRUE(waitForPages(1)) << log();
    const PageStart first = pageStarts()[0];
    const std::vector<std::string> expected = {
        "--messagepath=unused",
        "--path=" + (install / "vl_ui" / "web").string(),
        "--page=notification.html",
        "--x=420",
        "--y=180",
        "--locale=en",
        "--l10n=" + (userFolder() / "web" / "l10n" / "en.xml").string(),
        "--parent=" + std::to_string(trayPid),
    };
    EXPECT_EQ(first.arguments, expected);
    const std::string firstLog = readFile(userData("event-log.xml"));
    EXPECT_NE(firstLog.find("first.exe"), std::string::npos) << firstLog;
    EXPECT_NE(firstLog.find("Policy &lt;A&gt;"), std::string::npos) << "texts are stored as text: " << firstLog;

    // A second event comes first in the log; its page replaces the first one's.
    ASSERT_TRUE(send(GUI_OPCODE_TRANSFER_EVENT, {eventLine(L"second.exe", L"2026-12-15 21:00:02")}));
    ASSERT_TRUE(waitForPages(2)) << log();
    EXPECT_TRUE(eventually([&] { return processGone(first.pid); }, 5s)) << "the first window program still runs";
    const std::string bothLog = readFile(userData("event-log.xml"));
    EXPECT_LT(bothLog.find("second.exe"), bothLog.find("first.exe")) << bothLog;
    EXPECT_NE(bothLog.find("to=\"2026-12-15 21:00:02\""), std::string::npos) << bothLog;
    EXPECT_NE(bothLog.find("from=\"2026-12-15 21:00:01\""), std::string::npos) << bothLog;
    EXPECT_FALSE(gui->screenshot("trayden-default-icon").empty());

    // The scan icon on and off.
    ASSERT_TRUE(send(GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON, {L"scan"}));
    EXPECT_TRUE(logHas("entering changeIcon() command is: scan"));
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(gui->screenshot("trayden-scan-icon").empty());
    ASSERT_TRUE(send(GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON, {L"default"}));
    EXPECT_TRUE(logHas("entering changeIcon() command is: default"));

    // Hidden, then shown again with notifications off: events are still kept, no page opens.
    // A mode that arrives while hidden changes no icon; showing again uses it.
    ASSERT_TRUE(send(GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION, {L"1", L"1"}));
    EXPECT_TRUE(logHas("Remove taskbar icon result = 1")) << log();
    ASSERT_TRUE(send(GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON, {L"scan"}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(log(), "entering changeIcon() command is: scan"), 1u) << "the hidden icon changed";
    ASSERT_TRUE(send(GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION, {L"0", L"0"}));
    EXPECT_TRUE(logHas("Recover taskbar icon !!!! Current icon status : scan !!!!")) << log();
    EXPECT_TRUE(eventually([&] { return count(log(), "entering changeIcon() command is: scan") == 2; }));
    ASSERT_TRUE(send(GUI_OPCODE_TRANSFER_EVENT, {eventLine(L"third.exe", L"2026-12-15 21:00:03")}));
    EXPECT_TRUE(logHas("Notification function is disabled")) << log();
    EXPECT_NE(readFile(userData("event-log.xml")).find("third.exe"), std::string::npos);
    EXPECT_EQ(pageStarts().size(), 2u);

    // The service stops: the program ends, and so does its window program.
    const int lastPage = pageStarts().back().pid;
    master->stopWaitingRequest();
    EXPECT_TRUE(eventually([&] { return processGone(static_cast<int>(trayPid)); }, 15s)) << log();
    EXPECT_TRUE(eventually([&] { return processGone(lastPage); }, 5s));
    const std::string text = log();
    EXPECT_NE(text.find("Trayden received shutdown message. Going to shutdown."), std::string::npos) << text;
    EXPECT_NE(text.find("Gracefully terminated Chimebox process pid: " + std::to_string(lastPage)), std::string::npos)
        << text;
    EXPECT_NE(text.find("MsgClient EXIT"), std::string::npos) << text;
    EXPECT_EQ(sanitizerReports(), "") << "the program's end is clean";
}

TEST_F(TraydenMessages, ABurstOfEventsIsWrittenWholeAndItsPagesArePaced)
{
    constexpr int pauseMs = 1500;
    VL::Test::ScopedEnv pause("VL_TRAYDEN_NOTIFY_PAUSE_MS", std::to_string(pauseMs).c_str());
    startTray();
    const auto event = [](int i) {
        return eventLine(L"burst" + std::to_wstring(i) + L".exe", L"2026-12-15 22:00:0" + std::to_wstring(i));
    };
    // The first shows at once and starts a pause; three more arrive during it: the first of
    // them is skipped (two more wait behind it), the other two show one pause apart.
    ASSERT_TRUE(send(GUI_OPCODE_TRANSFER_EVENT, {event(1)}));
    ASSERT_TRUE(waitForPages(1)) << log();
    for (int i = 2; i <= 4; ++i) ASSERT_TRUE(send(GUI_OPCODE_TRANSFER_EVENT, {event(i)}));
    ASSERT_TRUE(waitForPages(3, 20s)) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs + 500));
    const auto pages = pageStarts();
    ASSERT_EQ(pages.size(), 3u) << log();
    for (std::size_t i = 1; i < pages.size(); ++i)
        EXPECT_GE(pages[i].seen - pages[i - 1].seen, std::chrono::milliseconds(pauseMs - 300)) << "page " << i;
    EXPECT_TRUE(logHas("skipping the following entry")) << log();
    const std::string events = readFile(userData("event-log.xml"));
    std::size_t last = 0;
    for (int i = 4; i >= 1; --i) {
        const auto at = events.find("burst" + std::to_string(i) + ".exe");
        ASSERT_NE(at, std::string::npos) << "event " << i << " is missing: " << events;
        EXPECT_GE(at, last) << "newest first";
        last = at;
    }
}

TEST_F(TraydenMessages, TheMenuAndTheActivationOfTheTrayIconOpenPagesAndAskForAnUpdate)
{
    VL::Test::ScopedEnv pause("VL_TRAYDEN_NOTIFY_PAUSE_MS", "200");
    startTray();
    const auto panels = gui->waitForWindows("^panel$", 10s);
    ASSERT_FALSE(panels.empty());
    // The panel holds only our icon, square, at its right end.
    const auto g = gui->windowGeometry(panels[0]);
    ASSERT_GT(g.height, 0);
    const std::string x = std::to_string(g.x + g.width - g.height / 2);
    const std::string y = std::to_string(g.y + g.height / 2);

    // Menu item n (1-based) through the keyboard once the menu is open.
    const auto choose = [&](int item, const std::string& shot) {
        gui->xdotool({"mousemove", x, y});
        gui->xdotool({"click", "3"});
        std::this_thread::sleep_for(700ms);
        if (!shot.empty()) gui->screenshot(shot);
        for (int i = 0; i < item; ++i) gui->xdotool({"key", "Down"});
        gui->xdotool({"key", "Return"});
    };
    choose(1, "trayden-menu-open");
    ASSERT_TRUE(waitForPages(1)) << log();
    EXPECT_EQ(pageStarts()[0].argument("page"), "log.html");
    EXPECT_EQ(pageStarts()[0].argument("x"), "640");

    choose(3, "");
    ASSERT_TRUE(waitForPages(2)) << log();
    EXPECT_EQ(pageStarts()[1].argument("page"), "about.html");

    choose(2, "");
    std::string request;
    ASSERT_TRUE(eventually([&] { return receivedId(static_cast<std::int32_t>(MSG_USER_UPDATE_REQUEST), &request); }))
        << log();
    // The messenger master puts the user's key first.
    EXPECT_EQ(request, VL::Platform::Text::toUtf8(key) + "\t8\t" + std::to_string(trayPid));
    EXPECT_TRUE(logHas("Sent update request to service."));

    // The toolkit's activation of the icon (a left click) is the double-click: the log page.
    gui->xdotool({"mousemove", x, y});
    gui->xdotool({"click", "1"});
    ASSERT_TRUE(waitForPages(3)) << log();
    EXPECT_EQ(pageStarts()[2].argument("page"), "log.html");
}
