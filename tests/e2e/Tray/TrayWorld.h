#pragma once
// The real tray program for a real login account on a private X display (with a tray host and
// a notification daemon run as that account): an install folder with vl_bin/Trayden.exe, a
// window-program stand-in as vl_bin/Chimebox.exe that records each start (its arguments, one a
// line, and its pid) and then waits, the installed web folder's files and the icons; the
// registry naming the install folder; an empty utmp file of the test's own. Trayden is started
// either directly (start-up checks) or by the service's messenger master from a process of the
// account's session, so every message travels the real shared-memory block.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Keelhold/MsgMaster/MsgMaster.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Accounts/AccountHelpers.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "support/Eventually.h"
#include "support/FileText.h"
#include "support/GuiSession.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

namespace VL::Test::Tray {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using VL::Test::eventually;
using VL::Test::readFile;
using VL::Test::writeFile;

inline std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// One recorded start of the window program.
struct PageStart {
    int pid = 0;
    std::vector<std::string> arguments;
    std::chrono::steady_clock::time_point seen;
    std::string argument(const std::string& name) const
    {
        for (const auto& a : arguments)
            if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
        return "<missing>";
    }
};

class TrayWorld : public ::testing::Test {
protected:
    // The installed l10n file: menu texts, titles and the pages with their sizes.
    static std::string l10nFile(const std::string& title)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<translations>\n"
               "  <string id=\"ui-systray-title\">" + title + "</string>\n"
               "  <string id=\"ui-systray-title-scan\">" + title + " scanning</string>\n"
               "  <string id=\"ui-systray-title-scan-balloon-msg\">An inventory scan runs.</string>\n"
               "  <string id=\"log-systray\">Event log</string>\n"
               "  <string id=\"update-systray\">Update policy</string>\n"
               "  <string id=\"about-systray\">About</string>\n"
               "  <string id=\"update-title\">Policy update</string>\n"
               "  <string id=\"update-confirm-ok\">Requested.</string>\n"
               "  <string id=\"update-confirm-false\">Not requested.</string>\n"
               "  <string id=\"log-html-page\">log.html</string>\n"
               "  <string id=\"log-html-page-x\">640</string>\n  <string id=\"log-html-page-y\">420</string>\n"
               "  <string id=\"about-html-page\">about.html</string>\n"
               "  <string id=\"about-html-page-x\">400</string>\n  <string id=\"about-html-page-y\">300</string>\n"
               "  <string id=\"notification-html-page\">notification.html</string>\n"
               "  <string id=\"notification-html-page-x\">420</string>\n"
               "  <string id=\"notification-html-page-y\">180</string>\n"
               "</translations>\n";
    }
    static constexpr const char* kConfiguration =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n  <locale>en</locale>\n  <user>-</user>\n"
        "  <userId>-</userId>\n  <machine>-</machine>\n  <machineId>-</machineId>\n"
        "  <serverEndpoint>-</serverEndpoint>\n  <clientState>-</clientState>\n  <programVersion>-</programVersion>\n"
        "</configuration>\n";
    static constexpr const char* kEventLog =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<events to=\"\" from=\"\"></events>\n";

    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "a test login account and identity changes need root";
        std::string why;
        account = VL::Test::TestAccount::create(why);
        ASSERT_NE(account, nullptr) << why;
        fs::permissions(root.path(), fs::perms(0755));
        install = root.path() / "agent";
        work = root.path() / "work";
        fs::create_directories(install / "vl_bin");
        fs::create_directories(work);
        fs::permissions(work, fs::perms(01777));
        // The program under its name, through a wrapper that keeps its standard error (the
        // sanitizers' reports at its end) and nothing else: exec keeps its pid and descriptors.
        fs::copy_file(VL_TRAYDEN_PROGRAM, install / "vl_bin" / "Trayden.bin");
        writeFile(install / "vl_bin" / "Trayden.exe", "#!/bin/sh\nexec \"" + (install / "vl_bin" / "Trayden.bin").string() +
                                                          "\" \"$@\" 2>>\"" + trayErrors().string() + "\"\n");
        fs::permissions(install / "vl_bin" / "Trayden.exe", fs::perms(0755));
        if (realWindowProgram) {
#ifdef VL_CHIMEBOX_PROGRAM
            // The programs and files as installed: the window program, the web folder, the icons.
            fs::copy_file(VL_CHIMEBOX_PROGRAM, install / "vl_bin" / "Chimebox.exe");
            const fs::path source = fs::path(VL_SOURCE_DIR) / "src" / "Trayden";
            fs::create_directories(install / "vl_ui");
            fs::copy(source / "web", install / "vl_ui" / "web", fs::copy_options::recursive);
            fs::remove(install / "vl_ui" / "web" / "CMakeLists.txt");
            for (const char* icon : {"vl_tray.png", "vl_tray_scan.png"})
                fs::copy_file(source / "icons" / icon, install / "vl_ui" / icon);
#else
            GTEST_SKIP() << "the window program is not part of this build";
#endif
        } else {
            writeFile(install / "vl_bin" / "Chimebox.exe",
                      "#!/bin/sh\n"
                      "# Records its start and waits to be closed.\n"
                      "record=\"" + (work / "pages").string() + "/$$\"\n"
                      "mkdir -p \"" + (work / "pages").string() + "\"\n"
                      "printf '%s\\n' \"$@\" > \"$record.tmp\" && mv \"$record.tmp\" \"$record\"\n"
                      "exec sleep 60\n");
            fs::permissions(install / "vl_bin" / "Chimebox.exe", fs::perms(0755));
            const fs::path web = install / "vl_ui" / "web";
            writeFile(web / "l10n" / "en.xml", l10nFile("Corvane Agent"));
            writeFile(web / "l10n" / "de.xml", l10nFile("Corvane Agent (de)"));
            writeFile(web / "l10n" / "date-formats.json", "{}\n");
            writeFile(web / "data" / "configuration.xml", kConfiguration);
            writeFile(web / "data" / "event-log.xml", kEventLog);
            makeIcon(install / "vl_ui" / "vl_tray.png", "#1f6f3f");
            makeIcon(install / "vl_ui" / "vl_tray_scan.png", "#c08000");
        }
        openToEveryone(install);

        ASSERT_TRUE(VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                                       L"Application Path",
                                                       VL::Platform::Registry::Value::string(install.wstring())));
        if (std::getenv("VL_TEST_DEBUG_UI"))   // the programs' debugger output into their error files
            VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kDiagnosticRegistryKey, L"DebugUI",
                                               VL::Platform::Registry::Value::string(L"73"));
        openToEveryone(root.path() / "registry");
        std::ofstream(utmp).close();
        fs::permissions(utmp, fs::perms(0644));
    }

    void TearDown() override
    {
        if (master) master->stopWaitingRequest();
        master.reset();
        if (session) session->kill();
        for (auto& run : runs) run->kill();
        // Window-program stand-ins that outlived a failed test.
        for (const auto& start : pageStarts())
            if (fs::exists("/proc/" + std::to_string(start.pid))) ::kill(start.pid, SIGKILL);
    }

    static void makeIcon(const fs::path& path, const std::string& colour)
    {
        const std::string command = "convert -size 32x32 xc:'" + colour + "' -fill white -draw 'circle 16,16 16,6' png:'" +
                                    path.string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << "ImageMagick could not draw " << path;
    }

    // Files the test made in the account's home belong to the account, as its own would.
    void giveToAccount(const fs::path& folder) const
    {
        for (fs::path p = folder; p != account->home() && p.has_parent_path(); p = p.parent_path())
            if (::chown(p.c_str(), account->uid(), account->gid()) != 0) ADD_FAILURE() << "chown " << p;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error))
            if (::chown(it->path().c_str(), account->uid(), account->gid()) != 0) ADD_FAILURE() << "chown " << it->path();
    }

    static void openToEveryone(const fs::path& folder)
    {
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
            const bool dir = it->is_directory(error);
            fs::permissions(it->path(), dir ? fs::perms(0755) : fs::perms::others_read | fs::perms::group_read,
                            dir ? fs::perm_options::replace : fs::perm_options::add, error);
        }
        fs::permissions(folder, fs::perms(0755), error);
    }

    // The display, with a tray host and a notification daemon unless told otherwise.
    void startDisplay(bool trayHost = true)
    {
        GuiOptions options;
        options.trayHost = trayHost;
        options.user = account->uid();
        const std::string why = GuiSession::unavailableReason(options);
        if (!why.empty()) GTEST_SKIP() << why;
        gui = std::make_unique<GuiSession>(options);
    }

    // What a program of the account's desktop session has: the display, its bus, a home.
    std::vector<std::string> sessionEnvironment() const
    {
        std::vector<std::string> env = gui->environment();
        env.push_back("HOME=" + account->home().string());
        env.push_back("USER=" + account->name());
        env.push_back("LOGNAME=" + account->name());
        env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
        env.push_back("LANG=C.UTF-8");
        return env;
    }

    std::unique_ptr<VL::Platform::StartedProcess> startAsAccount(const std::vector<std::wstring>& words,
                                                                  std::vector<std::string> environment,
                                                                  const fs::path& errors = {})
    {
        std::wstring line;
        for (const auto& w : words) line += (line.empty() ? L"\"" : L" \"") + w + L"\"";
        VL::Platform::StartRequest request;
        request.commandLine = line;
        request.identity = VL::Platform::StartIdentity{account->uid(), account->gid(), {}};
        request.environment = std::move(environment);
        request.workingDirectory = account->home().string();
        int errorFd = -1;
        if (!errors.empty()) {
            errorFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (errorFd >= 0) request.descriptors.emplace_back(2, errorFd);
        }
        std::string failure;
        auto started = VL::Platform::startProcess(request, failure);
        if (errorFd >= 0) ::close(errorFd);
        if (started && !started->resume(failure)) started.reset();
        EXPECT_TRUE(started) << failure;
        return started;
    }

    // Trayden started directly (no messenger) with these options and the VL_* of this test.
    VL::Platform::StartedProcess* runTrayden(const std::vector<std::wstring>& options)
    {
        std::vector<std::wstring> words{(install / "vl_bin" / "Trayden.exe").wstring()};
        words.insert(words.end(), options.begin(), options.end());
        auto env = sessionEnvironment();
        for (char** e = environ; e && *e; ++e)
            if (std::string(*e).rfind("VL_", 0) == 0) env.emplace_back(*e);
        runs.push_back(startAsAccount(words, env, errorsOf(runs.size())));
        return runs.back().get();
    }

    // Standard error of every tray program run (the sanitizers report there).
    fs::path trayErrors() const { return work / "trayden.err"; }
    std::string sanitizerReports() const
    {
        const std::string errors = readFile(trayErrors());
        return errors.find("Sanitizer") != std::string::npos || errors.find("runtime error") != std::string::npos ? errors
                                                                                                                    : "";
    }

    // Standard error of the n-th direct run.
    fs::path errorsOf(std::size_t n) const { return work / ("trayden-" + std::to_string(n) + ".err"); }

    // The exit code of a run that ends within `timeout` (the 8-bit status), nullopt otherwise.
    static std::optional<int> exitOf(VL::Platform::StartedProcess& run, int timeoutMs)
    {
        const auto status = run.waitExit(timeoutMs);
        if (!status) return std::nullopt;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

    // The service side: the messenger master, and a process of the account's session whose
    // environment the tray program inherits.
    std::int64_t startByMaster(const std::wstring& locale = L"en")
    {
        if (!session) session = startAsAccount({L"/bin/sleep", L"300"}, sessionEnvironment());
        if (!session) return -1;
        key = getProcessUserName(session->pid());
        if (!master) {
            MsgMaster::Timings timings;
            timings.sendTimeoutMs = 5000;
            timings.shutdownAckMs = 5000;
            timings.exitWaitMs = 8000;
            timings.startDelayMs = 50;
            timings.idleMs = 100;
            master = std::make_unique<MsgMaster>(timings);
            master->setCallback([this](std::int32_t id, MsgProtocol& message) {
                std::lock_guard lock(receivedLock);
                received.emplace_back(id, VL::Platform::Text::toUtf8(message.text()));
            });
            master->setMonitor(1);
            if (!master->start()) return -1;
        }
        const std::wstring command =
            L"\"" + (install / "vl_bin" / "Trayden.exe").wstring() + L"\" --locale \"" + locale + L"\"";
        return master->createProcessAsClient(session->handle(), session->pid(), command);
    }

    bool receivedId(std::int32_t id, std::string* text = nullptr)
    {
        std::lock_guard lock(receivedLock);
        for (const auto& [got, message] : received)
            if (got == id) {
                if (text) *text = message;
                return true;
            }
        return false;
    }

    bool send(std::uint32_t id, const std::vector<std::wstring>& fields)
    {
        MsgProtocol message;
        message.appendUInt(id);
        for (const auto& f : fields) message.appendString(f);
        return master->sendMessage(key, message);
    }

    fs::path userFolder() const { return account->home() / ".config" / "Corvane" / "VlAgent"; }
    fs::path userData(const std::string& file) const { return userFolder() / "web" / "data" / file; }
    std::string log() const { return readFile(userFolder() / "Trayden.log"); }
    bool logHas(const std::string& text, std::chrono::milliseconds within = 15s) const
    {
        return eventually([&] { return log().find(text) != std::string::npos; }, within);
    }

    // Every recorded start of the window program, oldest first (by the time this test saw it).
    std::vector<PageStart> pageStarts()
    {
        std::error_code error;
        for (fs::directory_iterator it(work / "pages", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.find('.') != std::string::npos || _seen.count(name)) continue;
            PageStart start;
            start.pid = std::stoi(name);
            std::istringstream lines(readFile(it->path()));
            for (std::string line; std::getline(lines, line);) start.arguments.push_back(line);
            start.seen = std::chrono::steady_clock::now();
            _seen.emplace(name, start);
        }
        std::vector<PageStart> all;
        for (const auto& [name, start] : _seen) all.push_back(start);
        std::sort(all.begin(), all.end(), [](const PageStart& a, const PageStart& b) { return a.seen < b.seen; });
        return all;
    }
    bool waitForPages(std::size_t n, std::chrono::milliseconds within = 15s)
    {
        return eventually([&] { return pageStarts().size() >= n; }, within);
    }

    // Set by a fixture before SetUp: the real window program and installed web folder instead
    // of the recording stand-in and the small files above.
    bool realWindowProgram = false;
    VL::Test::TempDir root;
    VL::Test::ScopedEnv registry{"VL_REGISTRY_DIR", (root.path() / "registry").c_str()};
    fs::path utmp = root.path() / "utmp";
    VL::Test::ScopedEnv utmpFile{"VL_UTMP_FILE", utmp.c_str()};
    VL::Test::ScopedEnv iconRetry{"VL_TRAYDEN_ICON_RETRY_MS", "100"};
    fs::path install;
    fs::path work;
    std::unique_ptr<VL::Test::TestAccount> account;
    std::unique_ptr<GuiSession> gui;
    std::unique_ptr<VL::Platform::StartedProcess> session;
    std::vector<std::unique_ptr<VL::Platform::StartedProcess>> runs;
    std::unique_ptr<MsgMaster> master;
    std::wstring key;
    std::mutex receivedLock;
    std::vector<std::pair<std::int32_t, std::string>> received;

private:
    std::map<std::string, PageStart> _seen;
};

}  // namespace VL::Test::Tray
