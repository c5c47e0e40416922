// The private X session the GUI tests run in: a display of its own with a tray host and a
// notification daemon on a session bus of the test account, stopped with the object.
#include "support/Eventually.h"
#include "support/GuiSession.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace VL::Test {
namespace {

TEST(GuiSession, RunsTrayHostAndNotificationsForTheAccountAndStopsThem)
{
    std::unique_ptr<TestAccount> account;
    GuiOptions options;
    if (::geteuid() == 0) {
        std::string why;
        account = TestAccount::create(why);
        ASSERT_TRUE(account) << why;
        options.user = account->uid();
    }
    const std::string reason = GuiSession::unavailableReason(options);
    if (!reason.empty()) GTEST_SKIP() << reason;

    std::filesystem::path socket;
    {
        GuiSession session(options);
        ASSERT_EQ(session.display().rfind(':', 0), 0u) << session.display();
        socket = "/tmp/.X11-unix/X" + session.display().substr(1);
        EXPECT_TRUE(std::filesystem::exists(socket));

        const auto env = session.environment();
        auto has = [&](const std::string& prefix) {
            for (const auto& e : env)
                if (e.rfind(prefix, 0) == 0) return true;
            return false;
        };
        EXPECT_TRUE(has("DISPLAY=" + session.display()));
        EXPECT_TRUE(has("DBUS_SESSION_BUS_ADDRESS=unix:"));
        EXPECT_TRUE(has("WEBKIT_DISABLE_DMABUF_RENDERER=1"));

        const auto panels = session.waitForWindows("^panel$", std::chrono::seconds(5));
        ASSERT_FALSE(panels.empty());
        EXPECT_EQ(session.windowName(panels.front()), "panel");
        EXPECT_TRUE(session.waitForNoWindow("^no such window here$", std::chrono::seconds(1)));
        EXPECT_TRUE(session.waitForWindows("^no such window here$", std::chrono::milliseconds(300)).empty());

        // The bus and the daemon belong to the account: a notification sent as it is shown.
        ASSERT_EQ(session.runAsSessionUser({"dunstify", "-a", "vltest", "GuiSession check", "a notification"}), 0);
        EXPECT_FALSE(session.waitForWindows("^Dunst$", std::chrono::seconds(5)).empty());

        const auto shot = session.screenshot("gui-session-panel");
        EXPECT_FALSE(shot.empty());
        EXPECT_TRUE(std::filesystem::exists(shot));
    }
    // The server went with the session (its socket with it, also when it had to be killed).
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socket); }, std::chrono::seconds(10)));
}

TEST(GuiSession, NamesAMissingToolAndRefusesToStart)
{
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    const std::string reason = GuiSession::unavailableReason();
    EXPECT_NE(reason.find("Xvfb"), std::string::npos) << reason;
    try {
        GuiSession session;
        ADD_FAILURE() << "started without Xvfb";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), reason);
    }
}

}  // namespace
}  // namespace VL::Test
