// The installer's windows on a private X display, driven with xdotool as a person would: the
// real host runs an action of the built Vettor.so and the test types into what it shows.
#include "Vettor/HostRun.h"

#include "Platform/Registry/Registry.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Secrets/PasswordHash.h"
#include "support/GuiSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

namespace Reg = VL::Platform::Registry;
using namespace std::chrono_literals;
using VL::Test::callArgs;
using VL::Test::HostProcess;
using VL::Test::HostResult;

namespace {

constexpr unsigned kFailure = 1603;
const std::wstring kSecretsKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\Secrets";

VL::Test::GuiOptions displayOnly() {
    VL::Test::GuiOptions options;
    options.trayHost = false;
    options.notifications = false;
    return options;
}

class VettorDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = VL::Test::GuiSession::unavailableReason(displayOnly());
        if (!reason.empty()) GTEST_SKIP() << reason;
        gui = std::make_unique<VL::Test::GuiSession>(displayOnly());
        // A steady text cursor, so two pictures of one window differ only in what it shows.
        std::filesystem::create_directories(config.path() / "gtk-3.0");
        std::ofstream(config.path() / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";
    }

    VL::Test::HostOptions hostOptions(std::vector<std::string> extra = {}) const {
        VL::Test::HostOptions options;
        options.environment = gui->environment();
        options.environment.push_back("XDG_CONFIG_HOME=" + config.path().string());
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        return options;
    }

    // The one window of this name that is not `other`.
    unsigned long waitForWindow(const std::string& name, unsigned long other = 0) {
        // A sanitizer build of the toolkit starts slowly on a loaded machine.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            for (unsigned long id : gui->waitForWindows(name, 60s))
                if (id != other) return id;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // The host's window of this name (not `other`); when none comes, a failure that says which
    // windows there were and what the host printed.
    unsigned long dialogOf(HostProcess& host, const std::string& name, unsigned long other = 0) {
        const unsigned long id = waitForWindow(name, other);
        if (id == 0) {
            const std::string windows = windowList();
            const HostResult run = host.wait(5s);
            ADD_FAILURE() << "no window " << name << "; windows:\n"
                          << windows << "host (exit " << run.exitCode << "):\n"
                          << run.out << run.err;
        }
        return id;
    }

    // Keyboard input to a window: it gets the input focus first (there is no window manager).
    void keys(unsigned long window, const std::vector<std::string>& names) {
        ASSERT_EQ(gui->xdotool({"windowfocus", "--sync", std::to_string(window)}), 0);
        std::vector<std::string> args{"key", "--delay", "30"};
        args.insert(args.end(), names.begin(), names.end());
        ASSERT_EQ(gui->xdotool(args), 0);
    }
    void type(unsigned long window, const std::string& text) {
        ASSERT_EQ(gui->xdotool({"windowfocus", "--sync", std::to_string(window)}), 0);
        ASSERT_EQ(gui->xdotool({"type", "--delay", "30", text}), 0);
    }

    // Every window's id and name, for a failure's message.
    std::string windowList() const {
        std::string ids;
        gui->xdotool({"search", "--name", ""}, &ids);
        std::string list;
        std::istringstream lines(ids);
        for (std::string id; std::getline(lines, id);) list += id + " '" + gui->windowName(std::stoul(id)) + "'\n";
        return list;
    }

    // The window's pixels, raw RGB.
    std::string picture(unsigned long window) {
        const auto file = config.path() / "picture.rgb";
        const std::string command = "import -display " + gui->display() + " -window " + std::to_string(window) +
                                    " -depth 8 rgb:'" + file.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) return {};
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs one uninstallation prompt: types the password, presses Enter, closes the error box
    // when one comes.
    HostResult uninstallWith(const std::string& password) {
        HostProcess host(callArgs({"OpenUninstallDialog"}), hostOptions());
        const unsigned long dialog = dialogOf(host, "^Corvane Velmora$");
        if (dialog == 0) return {};
        type(dialog, password);
        keys(dialog, {"Return"});
        closeErrorBoxIfAny(host, dialog);
        return finished(host);
    }

    // The host's end; it must exit cleanly (a sanitizer report or a crash would not).
    static HostResult finished(HostProcess& host) {
        HostResult run = host.wait();
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }

    // Closes the error box the host shows after `dialog`, if one comes; returns when the host
    // has ended (or after 30 s).
    void closeErrorBoxIfAny(HostProcess& host, unsigned long dialog) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            // Ended without a box (left unreaped for the host's own wait).
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(host.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == host.pid())
                return;
            std::string out;
            if (gui->xdotool({"search", "--onlyvisible", "--name", "Corvane Velmora$"}, &out) == 0) {
                unsigned long id = 0;
                for (std::size_t pos = 0; pos < out.size();) {
                    const auto end = out.find('\n', pos);
                    const unsigned long found = std::stoul(out.substr(pos, end - pos));
                    if (found != dialog) id = found;
                    pos = end == std::string::npos ? out.size() : end + 1;
                }
                // Pressed again until the host ends: a key sent while the box is still being
                // mapped can be lost.
                // The box may be gone by now: failures here are not the test's.
                if (id != 0) {
                    if (gui->xdotool({"windowfocus", "--sync", std::to_string(id)}) == 0)
                        gui->xdotool({"key", "Return"});
                    std::this_thread::sleep_for(500ms);
                    continue;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    VL::Test::PrivateRoot root;
    VL::Test::TempDir config;
    std::unique_ptr<VL::Test::GuiSession> gui;
};

TEST_F(VettorDialogTest, TypedAddressIsStoredByInstallAndChecked) {
    HostProcess host(callArgs({"OpenServerHostDialog", "IsValidServerHost"}), hostOptions());
    const unsigned long dialog = dialogOf(host, "^Corvane Velmora$");
    ASSERT_NE(dialog, 0u);
    // The edit has the focus from the start: no click before typing.
    type(dialog, "localhost:8080");
    EXPECT_FALSE(gui->screenshot("vettor-server-address-dialog").empty());
    keys(dialog, {"Return"});
    const HostResult run = finished(host);
    EXPECT_EQ(run.result("OpenServerHostDialog"), 0u) << run.out << run.err;
    EXPECT_EQ(run.result("IsValidServerHost"), 0u);
    EXPECT_EQ(run.property("SERVERHOST"), "http://localhost:8080");
    EXPECT_TRUE(run.messages.empty());
}

TEST_F(VettorDialogTest, TabOrderRunsFromTheEditToInstallThenExit) {
    struct Case {
        std::string typed;
        std::vector<std::string> keys;
        std::optional<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"https://localhost:1", {"Tab", "space"}, "https://localhost:1"},   // Install, kept as typed
        {"localhost:1", {"Tab", "Tab", "space"}, std::nullopt},             // Exit on the first run
        {"localhost:1", {"Escape"}, std::nullopt},
    };
    for (const auto& c : cases) {
        HostProcess host(callArgs({"OpenServerHostDialog"}), hostOptions());
        const unsigned long dialog = dialogOf(host, "^Corvane Velmora$");
        ASSERT_NE(dialog, 0u);
        type(dialog, c.typed);
        keys(dialog, c.keys);
        const HostResult run = finished(host);
        EXPECT_EQ(run.result("OpenServerHostDialog"), 0u) << c.keys.size() << run.err;
        EXPECT_EQ(run.property("SERVERHOST"), c.stored) << c.keys.size();
    }
}

TEST_F(VettorDialogTest, ExitKeepsTheAddressEnteredBefore) {
    HostProcess host(callArgs({"OpenServerHostDialog", "OpenServerHostDialog", "IsValidServerHost"}),
                     hostOptions());
    const unsigned long first = dialogOf(host, "^Corvane Velmora$");
    ASSERT_NE(first, 0u);
    type(first, "localhost:8443");
    keys(first, {"Return"});
    const unsigned long second = dialogOf(host, "^Corvane Velmora$", first);
    ASSERT_NE(second, 0u);
    type(second, "elsewhere:1");
    keys(second, {"Tab", "Tab", "space"});
    const HostResult run = finished(host);
    EXPECT_EQ(run.property("SERVERHOST"), "http://localhost:8443") << run.out << run.err;
    EXPECT_EQ(run.result("IsValidServerHost"), 0u);
}

TEST_F(VettorDialogTest, PasswordIsComparedWithTheStoredHashOnly) {
    // Stored as the host's install command stores it, with few iterations to keep the test quick
    // (the check takes the count from the stored text).
    const auto quick = VL::Secrets::hashPassword("Open Sesame 7", 1000);
    ASSERT_TRUE(quick);
    ASSERT_TRUE(Reg::createKey(kSecretsKey, Reg::KeyAccess::RootOnly));
    ASSERT_TRUE(Reg::writeValue(kSecretsKey, L"UninstallPWD", Reg::Value::string(VL::Platform::Text::fromUtf8(*quick))));
    struct Case {
        std::string typed;
        unsigned result;
    };
    for (const Case& c : std::vector<Case>{{"Open Sesame 7", 0}, {"open sesame 7", kFailure}, {"Open Sesame", kFailure}}) {
        const HostResult run = uninstallWith(c.typed);
        EXPECT_EQ(run.result("OpenUninstallDialog"), c.result) << c.typed << run.out << run.err;
        if (c.result == 0) {
            EXPECT_TRUE(run.messages.empty());
        } else {
            ASSERT_EQ(run.messages.size(), 1u) << c.typed;
            EXPECT_EQ(run.messages[0].number, 11);
        }
    }
    // A value in clear text (not the hash), and no value at all: every password is refused.
    ASSERT_TRUE(Reg::writeValue(kSecretsKey, L"UninstallPWD", Reg::Value::string(L"Open Sesame 7")));
    EXPECT_EQ(uninstallWith("Open Sesame 7").result("OpenUninstallDialog"), kFailure);
    ASSERT_TRUE(Reg::deleteValue(kSecretsKey, L"UninstallPWD"));
    const HostResult absent = uninstallWith("Open Sesame 7");
    EXPECT_EQ(absent.result("OpenUninstallDialog"), kFailure);
    ASSERT_EQ(absent.messages.size(), 1u);
    EXPECT_EQ(absent.messages[0].number, 11);
}

TEST_F(VettorDialogTest, PasswordEditShowsNothingOfWhatIsTyped) {
    // Two texts of one length look the same in the password edit, and differ in the address edit.
    struct Case {
        std::string action;
        bool masked;
    };
    for (const Case& c : std::vector<Case>{{"OpenUninstallDialog", true}, {"OpenServerHostDialog", false}}) {
        HostProcess host(callArgs({c.action}), hostOptions());
        const unsigned long dialog = dialogOf(host, "^Corvane Velmora$");
        ASSERT_NE(dialog, 0u);
        type(dialog, "aaaa");
        std::this_thread::sleep_for(300ms);
        const std::string first = picture(dialog);
        keys(dialog, {"BackSpace", "BackSpace", "BackSpace", "BackSpace"});
        type(dialog, "WMWM");
        std::this_thread::sleep_for(300ms);
        const std::string second = picture(dialog);
        ASSERT_FALSE(first.empty());
        ASSERT_EQ(first.size(), second.size());
        EXPECT_EQ(first == second, c.masked) << c.action;
        keys(dialog, {"Escape"});
        closeErrorBoxIfAny(host, dialog);
        finished(host);
    }
}

TEST_F(VettorDialogTest, ErrorBoxCaptionFollowsTheSystemLanguage) {
    struct Case {
        std::vector<std::string> environment;
        std::string caption;
    };
    const std::vector<Case> cases = {
        {{"LANG=de_DE.UTF-8"}, "DE:Corvane Velmora"},
        {{"LANG=en_GB.UTF-8", "LC_ALL=cs_CZ.UTF-8"}, "CZ:Corvane Velmora"},
        {{"LANG=en_US.UTF-8"}, "Corvane Velmora"},
    };
    for (const auto& c : cases) {
        HostProcess host(callArgs({"InstallerMessage", "MessageId=6"}), hostOptions(c.environment));
        const unsigned long box = dialogOf(host, "^" + c.caption + "$");
        ASSERT_NE(box, 0u);
        EXPECT_EQ(gui->windowName(box), c.caption);
        closeErrorBoxIfAny(host, 0);
        const HostResult run = finished(host);
        EXPECT_EQ(run.result("InstallerMessage"), kFailure);
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.messages[0].caption, c.caption);
    }
    // The dialogs take the same row.
    HostProcess host(callArgs({"OpenServerHostDialog"}), hostOptions({"LANG=de_DE.UTF-8"}));
    const unsigned long dialog = dialogOf(host, "^DE:Corvane Velmora$");
    ASSERT_NE(dialog, 0u);
    keys(dialog, {"Escape"});
    EXPECT_EQ(finished(host).result("OpenServerHostDialog"), 0u);
}

}  // namespace
