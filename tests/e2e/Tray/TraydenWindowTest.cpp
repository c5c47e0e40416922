// The whole user side for a blocked program: the real tray program, started by the service's
// messenger master for a login account, opens the real notification window with the installed
// page when an event arrives; the window shows on the display beside the panel, and the
// service's shutdown ends both programs.
#include "e2e/Tray/TrayWorld.h"

#include "VlAgentCommon/SharedMem/SharedMemBlock.h"

using namespace VL::Test::Tray;

namespace {

class TraydenWithWindow : public TrayWorld {
protected:
    TraydenWithWindow() { realWindowProgram = true; }
};

std::vector<int> pidsOf(const fs::path& program)
{
    std::vector<int> pids;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e;
        if (fs::read_symlink(it->path() / "exe", e) == program) pids.push_back(std::stoi(name));
    }
    return pids;
}

}  // namespace

TEST_F(TraydenWithWindow, ABlockedProgramShowsItsNotificationWindowToTheUser)
{
    VL::Test::ScopedEnv pause("VL_TRAYDEN_NOTIFY_PAUSE_MS", "200");
    startDisplay(true);
    const std::int64_t trayPid = startByMaster();
    ASSERT_GT(trayPid, 0);
    ASSERT_TRUE(eventually([&] { return receivedId(static_cast<std::int32_t>(MSG_ACT_PROC_STARTED)); }, 20s)) << log();
    ASSERT_TRUE(send(GUI_OPCODE_TRANSFER_CONFIGURATION,
                     {L"alice#user-uuid-1#WORKSTATION#machine-uuid-1#server.example#Connected#2.0.0.17"}));
    ASSERT_TRUE(send(GUI_OPCODE_TRANSFER_EVENT,
                     {L"blocked\v2026-12-15 21:00:01\vdenied-tool\v/opt/tools/\vABCDEF0123\vEnd-to-end policy\v"
                      L"pol-1\vDeny tools\vrule-1"}));

    // The window carries the agent's title from the l10n file.
    const auto windows = gui->waitForWindows("^Velmora Agent$", 30s);
    ASSERT_FALSE(windows.empty()) << log() << readFile(userFolder() / "Chimebox.log");
    std::this_thread::sleep_for(6s);   // the page's own scripts fill it
    EXPECT_FALSE(gui->screenshot("trayden-notification-window").empty());
    const fs::path program = install / "vl_bin" / "Chimebox.exe";
    EXPECT_EQ(pidsOf(program).size(), 1u) << log();

    master->stopWaitingRequest();
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(trayPid) + "/exe") ||
                                        fs::read_symlink("/proc/" + std::to_string(trayPid) + "/exe").empty(); },
                           15s))
        << log();
    EXPECT_TRUE(eventually([&] { return pidsOf(program).empty(); }, 10s))
        << "the window program outlived the tray program\n" << log() << readFile(userFolder() / "Chimebox.log");
    EXPECT_TRUE(gui->waitForNoWindow("^Velmora Agent$", 5s));
    EXPECT_NE(log().find("Gracefully terminated Chimebox process pid"), std::string::npos)
        << log() << readFile(userFolder() / "Chimebox.log");
    EXPECT_EQ(sanitizerReports(), "") << "the program's end is clean";
}
