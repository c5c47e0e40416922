// The service program end to end: setup options, the service under the supervisor (a refused
// stop, a crash, shutdown, a start-up failure, a stop through the pipe) and the console run.
#include "e2e/Service/KeelholdWorld.h"

#include <sys/stat.h>

#include "Keelhold/CommandPipe/CommandPipeClient.h"
#include "Keelhold/Core/CorePipeCommands.h"
#include "Keelhold/SysCfgUtil/ServiceSetup.h"
#include "Platform/Locations/Locations.h"
#include "support/TestAccount.h"

#include <map>

using namespace VL::Test::Service;

namespace {

const std::wstring ServiceKey = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Keelhold";

std::wstring imagePath()
{
    const auto value = Reg::readValue(ServiceKey, L"ImagePath");
    return value ? value->asString().value_or(L"") : L"";
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(KeelholdWorld, SetupOptionsAndTheServiceUnderTheSupervisor)
{
    std::string out;
    ASSERT_EQ(setup({"--mode", "SVC", "--c", program.string(), "--l", "WARN"}, &out), 0) << out;
    EXPECT_EQ(imagePath(), L"\"" + program.wstring() + L"\" --mode SVC --sc --l WARN");
    EXPECT_NE(setup({"--mode", "SVC", "--c", program.string()}), 0) << "the service exists already";

    ASSERT_EQ(setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(waitForState(Svc::State::Running));
    Svc::ServiceStatus running = status();
    EXPECT_EQ(running.controlsAccepted, Svc::Accept::Shutdown | Svc::Accept::SessionChange);
    EXPECT_EQ(running.win32ExitCode, 0u);
    EXPECT_EQ(running.serviceSpecificExitCode, 1066u);
    EXPECT_TRUE(eventually([&] { return count(log(), "Thread controller is starting.") == 1; }));

    // The service takes no stop control: 1052 (its low byte as the exit status).
    EXPECT_EQ(setup({"--mode", "SVC", "--k"}, &out), 1052 & 0xff) << out;
    EXPECT_EQ(status().currentState, Svc::State::Running);

    // A crash is restarted by the failure actions.
    const pid_t first = running.processId;
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        const auto s = status();
        return s.currentState == Svc::State::Running && s.processId > 0 && s.processId != first;
    }, 30s));
    EXPECT_TRUE(eventually([&] { return count(log(), "Thread controller is starting.") == 2; }));

    // The machine's shutdown: the supervisor's SIGTERM becomes SHUTDOWN, STOP_PENDING, an
    // orderly stop.
    const auto record = Svc::Files::readStatus(Name);
    ASSERT_TRUE(record);
    ASSERT_EQ(::kill(record->supervisorPid, SIGTERM), 0);
    bool sawStopPending = false;
    ASSERT_TRUE(eventually([&] {
        const auto s = status();
        sawStopPending |= s.currentState == Svc::State::StopPending && s.waitHint == 240000;
        return s.currentState == Svc::State::Stopped;
    }, 60s));
    EXPECT_TRUE(sawStopPending);
    EXPECT_EQ(status().win32ExitCode, 0u);
    EXPECT_EQ(count(log(), "***** AGENT'S CORE HAS BEEN SHUT DOWN *****"), 1);
    // STOPPED is the service's last report, not its process's end: until its supervisor has
    // seen that end, the deletion is marked, and the supervisor removes the key as it ends.
    EXPECT_EQ(setup({"--mode", "SVC", "--d"}, &out), 0) << out;
    EXPECT_TRUE(eventually([] { return imagePath().empty(); }, 30s)) << "the service was not deleted";
    EXPECT_FALSE(Svc::Files::supervisorAlive(Name));
}

TEST_F(KeelholdWorld, AStartUpFailureIsRestartedAndAPipeStopEndsTheService)
{
    // A folder where the monitor database should be: the Core cannot start.
    const auto blocker = install / "vl_data" / "VlAgentMonitor.db";
    std::filesystem::create_directories(blocker / "blocked");
    std::string out;
    ASSERT_EQ(setup({"--mode", "SVC", "--c", program.string(), "--l", "LOUD"}, &out), 0) << out;
    EXPECT_EQ(imagePath(), L"\"" + program.wstring() + L"\" --mode SVC --sc --l DEBUG")
        << "a level that names none is not passed on";
    ASSERT_EQ(setup({"--mode", "SVC", "--s"}, &out), 0) << out;

    const std::string failed = "The MonitorStore couldn't be initialized.";
    bool sawFailure = false;
    ASSERT_TRUE(eventually([&] {
        const auto s = status();
        sawFailure |= s.currentState == Svc::State::Stopped && s.win32ExitCode == 1066 &&
                      s.serviceSpecificExitCode == static_cast<std::uint32_t>(-3);
        return count(log(), failed) >= 2;
    }, 60s)) << "the failed start was not restarted";
    std::filesystem::remove_all(blocker);
    ASSERT_TRUE(eventually([&] { return count(log(), "Thread controller is starting.") == 1; }, 60s));
    EXPECT_TRUE(sawFailure) << "STOPPED with 1066 and the Core's result was not seen";
    ASSERT_TRUE(waitForState(Svc::State::Running));

    // The stop text through the pipe ends the Core and the service, which is not restarted.
    const std::wstring stopText = VL::Core::loadStopText().value_or(L"");
    ASSERT_FALSE(stopText.empty());
    ASSERT_TRUE(eventually([&] { return VL::CommandPipe::sendRequest(L"corvane:ping") == 1; }, 30s));
    EXPECT_EQ(VL::CommandPipe::sendRequest(stopText), 1);
    ASSERT_TRUE(waitForState(Svc::State::Stopped));
    EXPECT_EQ(status().win32ExitCode, 0u);
    EXPECT_TRUE(eventually([&] { return !Svc::Files::supervisorAlive(Name); }, 30s));
    EXPECT_NE(log().find("Keelhold has been stopped by external command."), std::string::npos);
    EXPECT_EQ(setup({"--mode", "SVC", "--d"}), 0);
}

namespace {

// The private root opened to other users as far as /opt and /run are on a machine: they may
// pass through its folders (the temporary ones are the caller's alone at first).
void letOthersPass(const std::filesystem::path& root)
{
    for (const auto& folder : {root, root.parent_path()}) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) ::chmod(folder.c_str(), (st.st_mode & 07777) | 0711);
    }
}

}  // namespace

TEST_F(KeelholdWorld, AUserWithoutRootSeesTheTrueStateAndIsRefusedInWords)
{
    std::string why;
    const auto account = VL::Test::TestAccount::create(why);
    if (!account) GTEST_SKIP() << why;
    letOthersPass(services->path());
    const auto vlsc = services->path() / "vlsc";
    ASSERT_TRUE(std::filesystem::copy_file(VL_VLSC_PROGRAM, vlsc));
    std::string out;
    ASSERT_EQ(setup({"--mode", "SVC", "--c", program.string()}, &out), 0) << out;
    ASSERT_EQ(setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(waitForState(Svc::State::Running));
    const Svc::ServiceStatus running = status();
    const auto record = Svc::Files::readStatus(Name);
    ASSERT_TRUE(record);
    const VL::Test::RunAs user{account->uid(), account->gid()};

    // Anyone may query, and sees what root sees.
    {
        const auto queried = services->path() / "query.out";
        ProgramRun::Options options;
        options.as = user;
        ProgramRun run(vlsc, {"query", "Keelhold"}, queried, options);
        EXPECT_EQ(run.wait(30s), 0) << readFile(queried);
        EXPECT_EQ(readFile(queried), "STATE RUNNING\nPID " + std::to_string(running.processId) + "\nSUPERVISOR " +
                                         std::to_string(record->supervisorPid) + "\nEXIT 0 1066\n");
    }

    // Changing is root's: each setup option fails at once, on standard error, with a nonzero exit.
    const std::string denied = "Access is denied.";
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string error;
    } cases[] = {
        {{"--mode", "SVC", "--k"}, 5, "Error: scStopService failed (5): " + denied},
        {{"--mode", "SVC", "--s"}, -2 & 0xff, "Error: OpenSCManager failed (5): " + denied},
        {{"--mode", "SVC", "--d"}, -2 & 0xff, "Error: OpenSCManager failed (5): " + denied},
        {{"--mode", "SVC", "--c", program.string()}, -2 & 0xff, "Error: OpenSCManager failed (5): " + denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(setup(c.args, &out, user), c.exit) << out;
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "no waiting for what cannot happen";
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
        EXPECT_EQ(out.find("Error 0"), std::string::npos) << out;
    }
    EXPECT_EQ(status(), running) << "nothing changed";
    EXPECT_EQ(imagePath(), L"\"" + program.wstring() + L"\" --mode SVC --sc --l DEBUG");
}

TEST_F(KeelholdWorld, AServicePathLinuxCannotRunIsRefusedAndAUtf8PathIsKept)
{
    const std::string part(255, 'p');
    std::string longest;  // 4095 bytes, every part within NAME_MAX
    while (longest.size() + 1 + part.size() <= 4095) longest += "/" + part;
    longest += "/" + std::string(4095 - longest.size() - 1, 'x');
    ASSERT_EQ(longest.size(), 4095u);
    const struct {
        const char* what;
        std::string path;
        int exit;
    } cases[] = {
        {"4096 bytes", longest + "y", 1},
        {"a part of 256 bytes", "/opt/" + std::string(256, 'p') + "/Keelhold.exe", 1},
        {"4095 bytes", longest, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(setup({"--mode", "SVC", "--c", c.path}, &out), c.exit) << out;
        if (c.exit == 0) {
            EXPECT_EQ(imagePath(), L"\"" + VL::Platform::Text::fromUtf8(c.path) + L"\" --mode SVC --sc --l DEBUG");
            EXPECT_EQ(setup({"--mode", "SVC", "--d"}), 0);
            continue;
        }
        EXPECT_NE(out.find("Error: the path of the service program is longer than a program path may be (4095 "
                           "bytes, 255 bytes a part)."),
                  std::string::npos)
            << out;
        EXPECT_EQ(imagePath(), L"");
    }

    // A path is the file system's UTF-8, kept as such (not widened byte by byte).
    const auto folder = install / "vl_bin" / "B\xc3\xbcro";
    std::filesystem::create_directories(folder);
    const auto copy = folder / "Keelhold.exe";
    ASSERT_TRUE(std::filesystem::copy_file(program, copy));
    std::string out;
    ASSERT_EQ(setup({"--mode", "SVC", "--c", copy.string()}, &out), 0) << out;
    EXPECT_EQ(imagePath(), L"\"" + VL::Platform::Text::fromUtf8(copy.string()) + L"\" --mode SVC --sc --l DEBUG");
    EXPECT_NE(imagePath().find(L"B\u00fcro"), std::wstring::npos);
    EXPECT_EQ(setup({"--mode", "SVC", "--d"}), 0);
}

// The database key goes missing after the databases were made: no new key is made over them.
// The start fails with one ERROR that names the key and the files, the service shows STOPPED
// with its exit code, the files stay as they are; once the key is back, the next restart of the
// failure actions runs on the old data.
TEST_F(KeelholdWorld, ADeletedDatabaseKeyStopsTheStartAndLeavesTheDatabasesAsTheyAre)
{
    std::string out;
    ASSERT_EQ(setup({"--mode", "SVC", "--c", program.string()}, &out), 0) << out;
    ASSERT_EQ(setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(waitForState(Svc::State::Running));
    ASSERT_TRUE(eventually([&] { return count(log(), "Thread controller is starting.") == 1; }, 60s));
    const auto first = Svc::Files::readStatus(Name);
    ASSERT_TRUE(first);
    ASSERT_EQ(::kill(first->supervisorPid, SIGTERM), 0);
    ASSERT_TRUE(waitForState(Svc::State::Stopped, 60s));
    ASSERT_TRUE(eventually([&] { return !Svc::Files::supervisorAlive(Name); }, 30s));

    const auto keyFile = VL::Platform::Locations::registryDir() / "hkey_local_machine" / "software" / "corvane" /
                         "velmora agent" / "database" / "values.json";
    const std::string key = readFile(keyFile);
    ASSERT_FALSE(key.empty());
    std::filesystem::remove(keyFile);
    const auto data = install / "vl_data";
    std::map<std::string, std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        before[entry.path().filename().string()] = readFile(entry.path());
    }
    ASSERT_GT(before.at("VlAgentMain.db").size(), 0u);

    // The start is made; what --s then tells depends on where its checks, 3 s apart, fall in
    // the cycle of failed starts and restarts: RUNNING (0) or the STOPPED of a failed start
    // (ServiceSetup::NotStarted, 243 as an exit status).
    const std::size_t mark = log().size();
    const int started = setup({"--mode", "SVC", "--s"}, &out);
    EXPECT_TRUE(started == 0 || started == (VL::SysCfgUtil::ServiceSetup::NotStarted & 0xff)) << started << "\n" << out;
    bool sawFailure = false;
    ASSERT_TRUE(eventually([&] {
        const auto s = status();
        sawFailure |= s.currentState == Svc::State::Stopped && s.win32ExitCode == 1066 &&
                      s.serviceSpecificExitCode == static_cast<std::uint32_t>(-1);
        return sawFailure && log().find("The MainStore couldn't be initialized.", mark) != std::string::npos;
    }, 60s)) << "the start did not fail as it should";
    const std::string failedStart = log().substr(mark);
    const std::string error = "The database key (value \"DatabaseKey\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora "
                              "Agent\\Database) is missing, but the databases '" + (data / "VlAgentMain.db").string();
    EXPECT_NE(failedStart.find(error), std::string::npos) << failedStart;
    EXPECT_NE(failedStart.find("restore the key's value from a backup, or move these files away"), std::string::npos);
    EXPECT_EQ(failedStart.find("probably corrupted"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(keyFile)) << "a new key was made";
    std::map<std::string, std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        after[entry.path().filename().string()] = readFile(entry.path());
    }
    EXPECT_TRUE(before == after) << "the data folder changed";

    // The key restored: the failure actions' next start runs on the old databases.
    VL::Test::writeFile(keyFile, key);
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(eventually([&] { return log().find("Thread controller is starting.", mark) != std::string::npos; }, 90s));
    ASSERT_TRUE(waitForState(Svc::State::Running));
    const auto second = Svc::Files::readStatus(Name);
    ASSERT_TRUE(second);
    ASSERT_EQ(::kill(second->supervisorPid, SIGTERM), 0);
    ASSERT_TRUE(waitForState(Svc::State::Stopped, 60s));
    EXPECT_EQ(setup({"--mode", "SVC", "--d"}), 0);
}

TEST_F(KeelholdWorld, AQuoteInsideTheServicePathIsRefused)
{
    std::string out;
    EXPECT_EQ(setup({"--mode", "SVC", "--c", "/opt/a\" --mode CMD \"b"}, &out), 1) << out;
    EXPECT_EQ(imagePath(), L"");
    // One pair of quotes around the whole path is taken as it is.
    EXPECT_EQ(setup({"--mode", "SVC", "--c", "\"" + program.string() + "\""}, &out), 0) << out;
    EXPECT_EQ(imagePath(), L"\"" + program.wstring() + L"\" --mode SVC --sc --l DEBUG");
    EXPECT_EQ(setup({"--mode", "SVC", "--d"}), 0);
}

TEST_F(KeelholdWorld, TheConsoleRunEndsOnExitOrOnASignalAfterTheEndOfInput)
{
    const auto out = services->path() / "console.out";
    {
        ProgramRun run(program, {"--mode", "CMD"}, out);
        ASSERT_TRUE(eventually([&] { return count(log(), "Thread controller is starting.") == 1; }, 30s));
        run.write("Exit\n exit\nexit \n");
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(run.wait(0ms)) << "only the exact line \"exit\" ends the run";
        run.write("exit\n");
        EXPECT_EQ(run.wait(60s), 0);
        EXPECT_NE(readFile(out).find("The agent will shut down now..."), std::string::npos);
    }
    {
        ProgramRun run(program, {"--mode", "CMD"}, out);
        ASSERT_TRUE(eventually([&] { return count(log(), "Thread controller is starting.") == 2; }, 30s));
        run.closeInput();
        std::this_thread::sleep_for(1000ms);
        EXPECT_FALSE(run.wait(0ms)) << "the end of input alone does not end the run";
        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(run.wait(60s), 0);
    }
    EXPECT_EQ(count(log(), "***** AGENT'S CORE HAS BEEN SHUT DOWN *****"), 2);
}

TEST_F(KeelholdWorld, OptionsThatChooseNoStarterPrintTheHelp)
{
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* output;
    };
    const Case cases[] = {
        {{}, 255, "General options"},
        {{"--help"}, 255, "Usage "},
        {{"--mode", "svc"}, 255, "Running the agent as a service: SVC options"},
        {{"--mode", "SVC"}, 255, "Examples:"},
        {{"--mode", "CMD", "--c", "x"}, 1, "Error: "},
        {{"--bogus"}, 1, "Error: "},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(setup(c.args, &out), c.exit) << joined;
        EXPECT_NE(out.find(c.output), std::string::npos) << joined << "\n" << out;
    }
    // The process was set up before the command line was read.
    for (const char* folder : {"vl_bin", "vl_data", "vl_logs", "vl_ui"}) {
        EXPECT_TRUE(std::filesystem::is_directory(install / folder)) << folder;
    }
}

TEST_F(KeelholdWorld, AConsoleStartUpFailureEndsTheDriverSessionAtOnce)
{
    std::filesystem::create_directories(install / "vl_data" / "VlAgentMonitor.db" / "blocked");
    const auto out = services->path() / "console.out";
    ProgramRun run(program, {"--mode", "CMD"}, out);
    ASSERT_TRUE(eventually([&] { return log().find("The MonitorStore couldn't be initialized.") != std::string::npos; },
                           30s));
    // The driver holds every program start while a session is open: it is stopped although
    // the console still waits for "exit".
    EXPECT_TRUE(eventually([] { return VL::Test::ServiceRoot::status(L"VlDriver").currentState == Svc::State::Stopped; },
                           30s));
    EXPECT_FALSE(run.wait(0ms));
    run.write("exit\n");
    EXPECT_EQ(run.wait(60s), -3 & 0xff) << "the Core's result is the exit code";
}
