// The service program's start as a real process: where it finds its install folder when the
// agent's registry key is whole, lacks the value or is damaged, and how it ends when a shutdown
// signal comes while the service dispatcher fails to start.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "support/FileText.h"
#include "support/ProgramRun.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace Reg = VL::Platform::Registry;
using namespace std::chrono_literals;

const std::wstring kAgentKey = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey;

std::vector<std::string> linesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

class KeelholdProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(program.parent_path());
        fs::create_directories(cwd);
        fs::copy_file(VL_KEELHOLD_PROGRAM, program);
    }

    // Runs the program from `cwd` to its end (bounded); its exit code, -signal when a signal
    // ended it.
    int runToEnd(const std::vector<std::string>& args)
    {
        VL::Test::ProgramRun::Options options;
        options.workingDirectory = cwd;
        VL::Test::ProgramRun run(program, args, root.path() / "output.txt", options);
        const auto code = run.wait(120s);
        EXPECT_TRUE(code.has_value()) << "the program did not end";
        return code.value_or(-1000);
    }
    // Every entry below `folder`, relative to it.
    static std::vector<std::string> entries(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            names.push_back(fs::relative(entry.path(), folder).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    VL::Test::PrivateRoot root;
    const fs::path registered = root.path() / "registered";
    const fs::path own = root.path() / "own";                  // the program's own install folder
    const fs::path program = own / "vl_bin" / "Keelhold.exe";
    const fs::path cwd = root.path() / "cwd";
};

// The registered folder when the value is there; the program's own folder when it is missing
// or the key is damaged (a WARN, or one ERROR that names the key); never the working
// directory, so nothing is made there and no empty database is opened in its place.
TEST_F(KeelholdProgramTest, TheInstallFolderIsTheRegisteredOneElseTheProgramsOwnNeverTheWorkingDirectory)
{
    const struct {
        const char* name;
        void (*prepare)(const fs::path& registered, const fs::path& registry);
        bool usesRegistered;
        const char* logLine;  // of a run that writes its log ("" for none)
        const char* level;
    } cases[] = {
        {"registered",
         [](const fs::path& folder, const fs::path&) {
             ASSERT_TRUE(Reg::writeValue(kAgentKey, L"Application Path", Reg::Value::string(folder.wstring())));
         },
         true, "", ""},
        {"value missing",
         [](const fs::path&, const fs::path&) {
             ASSERT_TRUE(Reg::writeValue(kAgentKey, L"Build", Reg::Value::string(L"1")));
             Reg::deleteValue(kAgentKey, L"Application Path");
         },
         false, "The registry value \"Application Path\" is missing; the install folder is the program's own", "WARN"},
        {"key damaged",
         [](const fs::path&, const fs::path& registry) {
             VL::Test::writeFile(registry / "hkey_local_machine" / "software" / "corvane" / "velmora agent" / "values.json",
                                 "{\"Application Path\": {\"type\": \"REG_SZ\", ");
         },
         false,
         "The agent's registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent cannot be read (its values "
         "are damaged); the install folder is the program's own",
         "ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(registered);
        fs::create_directories(registered);
        for (const char* folder : {"vl_data", "vl_logs", "vl_ui"}) fs::remove_all(own / folder);
        c.prepare(registered, root.registryDir());
        const fs::path install = c.usesRegistered ? registered : own;
        const fs::path other = c.usesRegistered ? own : registered;

        // The help makes the folders and builds the stores, and opens no database.
        EXPECT_EQ(255, runToEnd({"--help"}));
        EXPECT_TRUE(entries(cwd).empty()) << "made in the working directory: " << entries(cwd).front();
        for (const char* folder : {"vl_bin", "vl_data", "vl_logs", "vl_ui"}) {
            EXPECT_TRUE(fs::is_directory(install / folder)) << folder;
        }
        for (const char* folder : {"vl_data", "vl_logs", "vl_ui"}) {
            EXPECT_FALSE(fs::exists(other / folder)) << folder;
        }
        EXPECT_TRUE(entries(install / "vl_data").empty());

        // A run with a mode writes its log there, with the reason first.
        runToEnd({"--mode", "SVC", "--k"});
        EXPECT_TRUE(entries(cwd).empty());
        const std::string log = VL::Test::readFile(install / "vl_logs" / "Keelhold.log");
        EXPECT_NE(std::string::npos, log.find("The agent was started with the following command line"));
        if (*c.logLine) {
            const std::vector<std::string> lines = linesWith(log, c.logLine);
            ASSERT_EQ(1u, lines.size()) << log;
            EXPECT_NE(std::string::npos, lines[0].find(std::string("[") + c.level)) << lines[0];
        } else {
            EXPECT_EQ(std::string::npos, log.find("the install folder is the program's own")) << log;
        }
    }
}

// A shutdown signal while the dispatcher is still waiting for a supervisor that never answers:
// the stop-pending reporter has started, the dispatcher then fails, and the process must end in
// order (1, the dispatcher's failure) instead of aborting on a thread that was never joined.
TEST_F(KeelholdProgramTest, AShutdownWhileTheDispatcherFailsEndsTheProcessInOrder)
{
    ASSERT_TRUE(Reg::writeValue(kAgentKey, L"Application Path", Reg::Value::string(own.wstring())));
    int status[2];
    int control[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, status));
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control));
    VL::Test::ProgramRun::Options options;
    options.workingDirectory = cwd;
    options.environment = {"VL_SERVICE_STATUS_FD=" + std::to_string(status[1]),
                           "VL_SERVICE_CONTROL_FD=" + std::to_string(control[1]), "VL_SERVICE_NAME=Keelhold"};
    options.inherited = {status[1], control[1]};
    VL::Test::ProgramRun run(program, {"--mode", "SVC", "--sc"}, root.path() / "service.txt", options);
    ::close(status[1]);
    ::close(control[1]);
    // Its connect report arrives; no answer is ever sent.
    pollfd connect{status[0], POLLIN, 0};
    ASSERT_EQ(1, ::poll(&connect, 1, 60000)) << "the dispatcher never connected";
    ASSERT_EQ(0, ::kill(run.pid(), SIGTERM));
    const auto code = run.wait(120s);
    ::close(status[0]);
    ::close(control[0]);
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(1, *code) << "-6 is an abort: " << VL::Test::readFile(root.path() / "service.txt");
    EXPECT_NE(std::string::npos,
              VL::Test::readFile(own / "vl_logs" / "Keelhold.log").find("StartServiceCtrlDispatcher failed with"));
}

}  // namespace
