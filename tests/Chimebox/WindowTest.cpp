// The real window program on a private X display, run as a test account under a stand-in
// for the tray program: the page it shows reads the user's files through its URL, the window
// sits in the corner of the work area with the l10n title, the page's links close it or open
// the licence, and the end of its parent closes it within a second.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChimeboxRun.h"
#include "support/FileText.h"
#include "support/Eventually.h"
#include "support/GuiSession.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using VL::Test::ChimeboxRun;
using VL::Test::GuiOptions;
using VL::Test::GuiSession;
using VL::Test::readFile;
using VL::Test::writeFile;

namespace {

// The exit status of a program refused at start (-1).
constexpr int kRefused = 255;
constexpr auto kWindowWait = 30s;   // start-up of WebKit under the sanitizers on a loaded machine
constexpr auto kExitWait = 30s;     // includes the leak check at exit
const char* const kTitle = "^Velmora Agent$";

// A page of the test's own: one link over the whole window, to "about:blank#<go>", or for
// "go=log" to the log page with this page's query, as the notification page links to it.
const char* const kLinksPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>links</title>
<style>html, body { margin: 0; height: 100%; } a { display: block; height: 100%; font: 32px sans-serif; }</style>
</head><body><a id="go" href="#">...</a>
<script>
var m = /[?&]go=([a-z]+)/.exec(window.location.search);
var link = document.getElementById("go");
link.href = m && m[1] === "log" ? "log.html" + window.location.search : "about:blank#" + (m ? m[1] : "none");
link.textContent = m ? m[1] : "none";
</script></body></html>
)";

const char* const kConfiguration = R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration>
    <locale>en</locale>
    <user>Ann &amp; &lt;Bob&gt;</user>
    <userId>u-1</userId>
    <machine>pc-7</machine>
    <machineId>m-1</machineId>
    <serverEndpoint>https://server.example</serverEndpoint>
    <clientState>Connected</clientState>
    <programVersion>2.0.0.1219</programVersion>
</configuration>
)";

const char* const kEventLog = R"(<?xml version="1.0" encoding="UTF-8"?>
<events to="1765800000" from="1765800000">
    <event action="blocked" timestamp="1765800000">
        <applicationName>evil tool.exe</applicationName>
        <applicationFilePath>/home/ann/Downloads</applicationFilePath>
        <applicationFileHash>0123456789ABCDEF0123456789ABCDEF01234567</applicationFileHash>
        <policyName>Office</policyName>
        <policyId>7</policyId>
        <ruleName>No tools</ruleName>
        <ruleId>9</ruleId>
    </event>
</events>
)";

void chownTree(const fs::path& top, uid_t uid, gid_t gid)
{
    ASSERT_EQ(::chown(top.c_str(), uid, gid), 0) << top;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

std::string percentDecode(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

using Geometry = GuiSession::Geometry;

Geometry geometryOf(const GuiSession& session, unsigned long window) { return session.windowGeometry(window); }

}  // namespace

class ChimeboxWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the window program runs as a test account";
        const GuiOptions options{false, false, std::nullopt};
        const std::string reason = GuiSession::unavailableReason(options);
        if (!reason.empty()) GTEST_SKIP() << reason;
        std::string why;
        _account = VL::Test::TestAccount::create(why);
        ASSERT_TRUE(_account) << why;
        _session = std::make_unique<GuiSession>(options);

        // The install folder's web folder, and a page of the test's own beside the real ones.
        ::chmod(_dir.path().c_str(), 0755);
        _web = _dir / "vl_ui" / "web";
        fs::create_directories(_web.parent_path());
        fs::copy(fs::path(VL_SOURCE_DIR) / "src" / "Trayden" / "web", _web, fs::copy_options::recursive);
        writeFile(_web / "links.html", kLinksPage);
        fs::create_directories(_dir / "root");
        // The program too: the build tree may lie where the account cannot reach.
        _program = _dir / "vl_bin" / "Chimebox.exe";
        fs::create_directories(_program.parent_path());
        fs::copy_file(VL_CHIMEBOX_PROGRAM, _program);

        // The user's own copy of the files, as the tray program keeps them.
        _userFolder = _account->home() / ".config" / "Corvane" / "VlAgent";
        _userWeb = _userFolder / "web";
        fs::create_directories(_userWeb / "data");
        fs::copy(_web / "l10n", _userWeb / "l10n", fs::copy_options::recursive);
        writeFile(_userWeb / "data" / "configuration.xml", kConfiguration);
        writeFile(_userWeb / "data" / "event-log.xml", kEventLog);
        chownTree(_account->home() / ".config", _account->uid(), _account->gid());

        // Where the replaced licence opener writes what it was asked to open.
        _scratch = _dir / "scratch";
        fs::create_directories(_scratch);
        chownTree(_scratch, _account->uid(), _account->gid());
        _opener = _dir / "opener.sh";
        writeFile(_opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (_scratch / "opened.txt").string() + "'\n");
        ::chmod(_opener.c_str(), 0755);
    }

    std::vector<std::string> environment() const
    {
        std::vector<std::string> env = _session->environment();
        env.push_back("HOME=" + _account->home().string());
        env.push_back("USER=" + _account->name());
        env.push_back("LOGNAME=" + _account->name());
        env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
        env.push_back("VL_ROOT=" + (_dir / "root").string());
        env.push_back("VL_CHIMEBOX_WATCH_DELAY_MS=200");
        env.push_back("VL_CHIMEBOX_OPENER=" + _opener.string());
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        return env;
    }

    // The options the tray program passes, for `page`.
    std::vector<std::string> trayArguments(const std::string& page, int x, int y) const
    {
        return {"--messagepath=unused", "--path=" + _web.string(), "--page=" + page, "--x=" + std::to_string(x),
                "--y=" + std::to_string(y), "--locale=en", "--l10n=" + (_userWeb / "l10n" / "en.xml").string()};
    }

    std::unique_ptr<ChimeboxRun> start(std::vector<std::string> args, bool passParent = true)
    {
        ChimeboxRun::Request request;
        request.program = _program;
        request.args = std::move(args);
        request.env = environment();
        request.uid = _account->uid();
        request.gid = _account->gid();
        request.passParent = passParent;
        request.stderrFile = _dir / "chimebox.stderr";
        auto run = std::make_unique<ChimeboxRun>(request);
        EXPECT_TRUE(run->started());
        return run;
    }

    unsigned long waitForWindow()
    {
        const auto windows = _session->waitForWindows(kTitle, kWindowWait);
        if (windows.size() != 1) {
            ADD_FAILURE() << "windows: " << windows.size() << " on " << _session->display() << "\n" << programOutput();
            return 0;
        }
        return windows.front();
    }

    std::string log() const { return readFile(_userFolder / "Chimebox.log"); }

    // The first logged navigation that starts with `prefix`, up to its end; "" when none came.
    std::string waitForNavigation(const std::string& prefix, std::chrono::milliseconds timeout = 20s) const
    {
        std::string found;
        VL::Test::eventually(
            [&] {
                const std::string text = log();
                const auto at = text.find("Recent URL: " + prefix);
                if (at == std::string::npos) return false;
                const auto from = at + std::string("Recent URL: ").size();
                found = text.substr(from, text.find("  [", from) - from);
                return true;
            },
            timeout);
        return found;
    }

    std::string programOutput() const { return "program output:\n" + readFile(_dir / "chimebox.stderr"); }

    // Clicks the middle of the window until it is gone (the page may not have set its link yet).
    bool clickUntilClosed(unsigned long window)
    {
        const Geometry g = geometryOf(*_session, window);
        for (int attempt = 0; attempt < 40; ++attempt) {
            _session->xdotool({"mousemove", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height / 2),
                               "click", "1"});
            if (_session->waitForNoWindow(kTitle, 500ms)) return true;
        }
        return false;
    }

    VL::Test::TempDir _dir;
    std::unique_ptr<VL::Test::TestAccount> _account;
    std::unique_ptr<GuiSession> _session;
    fs::path _program, _web, _userFolder, _userWeb, _scratch, _opener;
};

TEST_F(ChimeboxWindow, ShowsThePageInTheCornerOfTheWorkAreaUntilTerminated)
{
    // No size from the l10n file (0 x 0): the window takes its default size instead.
    auto run = start(trayArguments("notification.html", 0, 0));
    const unsigned long window = waitForWindow();
    ASSERT_NE(window, 0u);
    EXPECT_EQ(_session->windowName(window), "Velmora Agent");
    const Geometry g = geometryOf(*_session, window);
    EXPECT_EQ(g.width, 632);
    EXPECT_EQ(g.height, 397);
    // Without a panel the work area is the whole 1280 x 800 screen.
    EXPECT_EQ(g.x, 1280 - 632 - 7);
    EXPECT_EQ(g.y, 800 - 397 - 7);
    // Above other windows, no taskbar entry, no decorations (what a window manager is asked for).
    std::string hints;
    EXPECT_EQ(_session->runAsSessionUser({"xprop", "-id", std::to_string(window), "_NET_WM_STATE", "_MOTIF_WM_HINTS"},
                                         &hints),
              0);
    EXPECT_NE(hints.find("_NET_WM_STATE_ABOVE"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << hints;
    // flags, functions, decorations: no decorations at all
    EXPECT_TRUE(std::regex_search(hints, std::regex(R"(_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x[0-9a-f]+, 0x[0-9a-f]+, 0x0\b)")))
        << hints;
    EXPECT_NE(waitForNavigation("file://" + _web.string() + "/notification.html?&userPath="), "");
    // Time for the page to draw itself, for the reviewer's picture only.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(_session->screenshot("chimebox-notification").empty());

    run->terminate();
    EXPECT_TRUE(_session->waitForNoWindow(kTitle, 10s));
    EXPECT_EQ(run->waitExit(kExitWait), 0) << programOutput();
}

TEST_F(ChimeboxWindow, PageReadsTheUsersFilesThroughItsUrl)
{
    auto run = start(trayArguments("notification.html?&selftest=1", 420, 240));
    const unsigned long window = waitForWindow();
    ASSERT_NE(window, 0u);
    const Geometry g = geometryOf(*_session, window);
    EXPECT_EQ(g.width, 420);
    EXPECT_EQ(g.height, 240);
    EXPECT_EQ(g.x, 1280 - 420 - 7);
    EXPECT_EQ(g.y, 800 - 240 - 7);

    const std::string read = waitForNavigation("about:blank#");
    EXPECT_EQ(percentDecode(read), "about:blank#read:Ann & <Bob>|pc-7|evil tool.exe|No tools") << log();
    EXPECT_NE(log().find("open file page: notification.html?&selftest=1&userPath=" + _userWeb.string() + "/"),
              std::string::npos);
    run->terminate();
    EXPECT_EQ(run->waitExit(kExitWait), 0) << programOutput();
}

TEST_F(ChimeboxWindow, LinksCloseTheWindowOpenTheLicenceOrResizeForTheLog)
{
    struct Case {
        const char* go;
        bool closes;
        bool opensLicence;
        std::string navigation;   // the logged URL the click leads to
    };
    const Case cases[] = {
        {"close", true, false, "about:blank#close"},
        {"legal", true, true, "about:blank#legal"},
        {"log", false, false, "file://" + _web.string() + "/log.html?&go=log&userPath="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.go);
        fs::remove(_scratch / "opened.txt");
        auto run = start(trayArguments(std::string("links.html?&go=") + c.go, 400, 200));
        const unsigned long window = waitForWindow();
        ASSERT_NE(window, 0u);
        if (c.closes) {
            EXPECT_TRUE(clickUntilClosed(window)) << log();
        } else {
            // The log page's size comes from the l10n file (640 x 480); the window moves with it.
            const Geometry before = geometryOf(*_session, window);
            EXPECT_EQ(before.width, 400);
            Geometry after;
            EXPECT_TRUE(VL::Test::eventually(
                [&] {
                    _session->xdotool({"mousemove", std::to_string(before.x + before.width / 2),
                                       std::to_string(before.y + before.height / 2), "click", "1"});
                    after = geometryOf(*_session, window);
                    return after.width == 640;
                },
                20s))
                << log();
            EXPECT_EQ(after.height, 480);
            EXPECT_EQ(after.x, 1280 - 640 - 7);
            EXPECT_EQ(after.y, 800 - 480 - 7);
            run->terminate();
        }
        EXPECT_EQ(run->waitExit(kExitWait), 0) << programOutput();
        EXPECT_NE(log().find("Recent URL: " + c.navigation), std::string::npos) << log();
        if (c.opensLicence) {
            ASSERT_TRUE(VL::Test::eventually([&] { return fs::exists(_scratch / "opened.txt"); }, 10s));
            EXPECT_EQ(readFile(_scratch / "opened.txt"), (_web / "license.html").string() + "\n");
        } else {
            EXPECT_FALSE(fs::exists(_scratch / "opened.txt"));
        }
    }
}

TEST_F(ChimeboxWindow, ClosesWithinASecondOfItsParentsEnd)
{
    auto run = start(trayArguments("about.html", 480, 320));
    ASSERT_NE(waitForWindow(), 0u);
    ASSERT_NE(log().find("enter watchdog"), std::string::npos);
    std::this_thread::sleep_for(300ms);   // past the start-up delay of 200 ms
    run->killParent();
    EXPECT_TRUE(_session->waitForNoWindow(kTitle, 1s)) << log();
    EXPECT_EQ(run->waitExit(kExitWait), 0) << programOutput();
    EXPECT_NE(log().find("parent died"), std::string::npos);
}

TEST_F(ChimeboxWindow, RefusesToStartWithoutItsFolderOrFiles)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* logged;   // nullptr: refused before the log is set up
        const char* told;     // on standard error
    };
    const Case cases[] = {
        {"no folder", {"--page=about.html", "--x=10", "--y=10"}, nullptr,
         "Chimebox.exe: the option '--path' (the installed web folder) is required"},
        {"unknown option", {"--path=" + _web.string(), "--colour=red"}, nullptr, "Unknown long option 'colour'"},
        {"no l10n file", {"--path=" + _web.string(), "--page=about.html", "--l10n=/nonexistent/en.xml"},
         "XML file is not available: /nonexistent/en.xml", "Chimebox.exe: the l10n file /nonexistent/en.xml cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(_userFolder / "Chimebox.log");
        const std::size_t mark = programOutput().size();
        auto run = start(c.args);
        EXPECT_EQ(run->waitExit(kExitWait), kRefused) << programOutput();
        EXPECT_NE(programOutput().find(c.told, mark), std::string::npos) << programOutput();
        if (c.logged)
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        else
            EXPECT_FALSE(fs::exists(_userFolder / "Chimebox.log"));
    }
    // A damaged configuration.xml.
    writeFile(_userWeb / "data" / "configuration.xml", "<configuration><user>Ann");
    auto run = start(trayArguments("about.html", 480, 320));
    EXPECT_EQ(run->waitExit(kExitWait), kRefused) << programOutput();
    EXPECT_NE(log().find("xml error: config"), std::string::npos) << log();
    EXPECT_NE(programOutput().find("Chimebox.exe: the configuration " + (_userWeb / "data" / "configuration.xml").string() +
                                   " cannot be read"),
              std::string::npos)
        << programOutput();
    EXPECT_TRUE(_session->waitForWindows(kTitle, 0ms, false).empty());
}

TEST(ChimeboxProgram, LinksNoSqlCipher)
{
    // WebKitGTK loads its own SQLite; SQLCipher's symbols of the same names must not meet it.
    for (const std::string& command : {std::string("readelf -d '") + VL_CHIMEBOX_PROGRAM + "'",
                                      std::string("ldd '") + VL_CHIMEBOX_PROGRAM + "'"}) {
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << command;
        EXPECT_NE(out.find("libwebkit2gtk"), std::string::npos) << command << "\n" << out;
        EXPECT_EQ(out.find("sqlcipher"), std::string::npos) << command << "\n" << out;
    }
}
