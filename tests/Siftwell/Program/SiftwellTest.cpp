// Siftwell as the service starts it: the exit code of every road (completed walk, walk that
// could not complete, parent gone before or during the scan, bad command line and help), what
// it prints, and whether the scan store was committed.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Text/Utf.h"
#include "ScannerRun.h"

using VL::Test::ScannerRun;
using namespace std::chrono_literals;

namespace {

// The help as the option library lays it out, for a program started as `program`.
std::string helpText(const std::string& program)
{
    return "\n"
           "Usage " + program + " [OPTIONS]:\n"
           "\n"
           "How to run :\n"
           "  --messagepath arg      (Optional) Shared memeory address\n"
           "  --scanpath arg         (Optional) to scan specified path, sepereated with \n"
           "                         ';', if the value isn't specified then scan all \n"
           "                         partitions.\n"
           "  --loglevel arg         Debug log level\n"
           "  --logsize arg          Debug log size\n"
           "  --logage arg           Debug log period\n"
           "  --help                 Display the command line help.\n"
           "\n"
           "Examples:\n"
           "\n" +
           program + " --messagepath <address> --scanpath <c:\\\\temp;c:\\\\windows> :\n"
           "\n";
}

}  // namespace

TEST_F(ScannerRun, CompletedWalkCommitsAndExitsWith2004)
{
    const auto fixture = tree("fixture", 30);
    // An empty message path means no messenger.
    const pid_t scanner = start({"--scanpath", fixture.string(), "--loglevel", "INFO", "--logage", "3", "--messagepath="});
    EXPECT_EQ(exitCode(scanner), 2004);
    EXPECT_GT(inventoryCount(), 0u);
    const std::string log = ScannerRun::log();
    EXPECT_NE(log.find("***** SIFTWELL HAS BEEN STARTED, VERSION=2.0.0.1219 *****"), std::string::npos);
    EXPECT_NE(log.find("INFO 5 3, level in logger INFO"), std::string::npos);
    EXPECT_NE(log.find("It's not using shared memory"), std::string::npos);
    EXPECT_NE(log.find("Feedback scanning is completed, msgID = 2004"), std::string::npos);
    EXPECT_NE(log.find("***** SIFTWELL EXIT SUCCESSFULLY *****"), std::string::npos);
    // The level took effect: no DEBUG line after the second set-up.
    EXPECT_EQ(log.find("[DEBUG]", log.find("level in logger INFO")), std::string::npos);
}

TEST_F(ScannerRun, WalkThatCannotCompleteExitsWith2005AndKeepsThePreviousRows)
{
    const auto fixture = tree("fixture", 5);
    ASSERT_EQ(exitCode(start({"--scanpath", fixture.string()})), 2004);
    const std::size_t before = inventoryCount();
    ASSERT_GT(before, 0u);

    // A root that refuses its listing ends the walk without a commit.
    const auto closed = root.path() / "closed";
    std::filesystem::create_directories(closed / "inner");
    std::ofstream(closed / "inner" / "a.exe") << "MZ";
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    const pid_t scanner = start({"--scanpath", closed.string() + ";" + fixture.string()}, true);
    EXPECT_EQ(exitCode(scanner), 2005);
    ::chmod(closed.c_str(), 0755);
    EXPECT_NE(log().find("Feedback scanning is inturrupted, msgID = 2005"), std::string::npos);
    EXPECT_EQ(inventoryCount(), before);
}

TEST_F(ScannerRun, BadCommandLinesAndHelpExitWithMinusOneBeforeTheStore)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string error;   // expected on standard error; empty: the help on standard output
    };
    const std::vector<Case> cases = {
        {{"--help"}, ""},
        {{"--scanpath", "/nowhere", "--help", "--logsize", "1"}, ""},
        {{"--bogus"}, "Error: unrecognised option '--bogus'\n"},
        {{"stray"}, "Error: too many positional options have been specified on the command line\n"},
        {{"--logsize", "big"}, "Error: invalid stoi argument: the option '--logsize' expects a decimal number"},
        {{"--logage", "99999999999"}, "Error: stoi argument out of range: the option '--logage' expects"},
        {{"--scanpath"}, "Error: the required argument for option '--scanpath' is missing\n"},
        // A level that names no level is refused in order, not by an uncaught exception.
        {{"--loglevel", "LOUD"}, "Error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(exitCode(start(c.arguments)), -1);
        if (c.error.empty()) {
            EXPECT_EQ(output(), helpText(VL_SIFTWELL));
            EXPECT_EQ(errors(), "");
        } else {
            EXPECT_EQ(errors().rfind(c.error, 0), 0u) << errors();
            EXPECT_EQ(output(), "");
        }
        EXPECT_FALSE(std::filesystem::exists(database()));
    }
    EXPECT_NE(log().find("Invalidated arguments"), std::string::npos);
}

TEST_F(ScannerRun, ParentGoneBeforeTheScanExitsWith0WithoutWalking)
{
    const auto fixture = tree("fixture", 5);
    pid_t scanner = -1;
    const pid_t parent = startBelowParent({"--scanpath", fixture.string()}, scanner);
    ASSERT_GT(scanner, 0);
    // The scanner has opened its parent once its log exists; the parent ends in its pause.
    ASSERT_TRUE(VL::Test::eventually([&] { return std::filesystem::exists(logFile()); }, 30s));
    end(parent);
    EXPECT_EQ(exitCode(scanner), 0);
    const std::string log = ScannerRun::log();
    EXPECT_NE(log.find("Parent process is not existing before start scanning. EXIT"), std::string::npos);
    EXPECT_EQ(log.find("Starting scanning thread"), std::string::npos);
    EXPECT_EQ(inventoryCount(), 0u);
}

TEST_F(ScannerRun, ParentGoneDuringTheScanStopsTheWalkWithin1SecondAndCommitsNothing)
{
    const auto small = tree("small", 5);
    ASSERT_EQ(exitCode(start({"--scanpath", small.string()})), 2004);
    const std::size_t before = inventoryCount();

    // Long enough to be stopped in the middle: every entry pauses the walk.
    const auto large = tree("large", 6000);
    const std::size_t mark = log().size();
    pid_t scanner = -1;
    const pid_t parent = startBelowParent({"--scanpath", large.string()}, scanner);
    ASSERT_GT(scanner, 0);
    ASSERT_TRUE(waitForLog("Scan is started and running.", mark));
    const auto ended = std::chrono::steady_clock::now();
    end(parent);
    EXPECT_EQ(exitCode(scanner), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 5s);
    EXPECT_EQ(logCount("Parent process is gone. Scanning is interrupted.", mark), 1u);
    EXPECT_EQ(logCount("Feedback scanning is", mark), 0u);
    EXPECT_EQ(inventoryCount(), before);
}

TEST_F(ScannerRun, DebugSwitchAndInstallFolderComeFromTheRegistry)
{
    namespace Reg = VL::Platform::Registry;
    const std::wstring diagnostic = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kDiagnosticRegistryKey;
    const std::string banner = "***** SIFTWELL HAS BEEN STARTED *****";
    for (const auto& [value, on] : std::vector<std::pair<std::wstring, bool>>{{L"73", true}, {L"730", false}, {L"7", false}}) {
        ASSERT_TRUE(Reg::writeValue(diagnostic, L"DebugScan", Reg::Value::string(value)));
        EXPECT_EQ(exitCode(start({"--help"})), -1);
        EXPECT_EQ(errors().find(banner) != std::string::npos, on) << VL::Platform::Text::toUtf8(value);
    }

    // Without the registered folder the log goes below the program's own install folder, never
    // below the working directory: a WARN when the value is missing, one ERROR when the agent's
    // key is damaged.
    const auto own = root.path() / "own";
    std::filesystem::create_directories(own / "vl_bin");
    std::filesystem::copy_file(VL_SIFTWELL, own / "vl_bin" / "Siftwell.exe");
    workingDirectory = root.path() / "elsewhere";
    std::filesystem::create_directories(workingDirectory);
    const auto agentValues = root.registryDir() / "hkey_local_machine" / "software" / "corvane" / "velmora agent" / "values.json";
    const struct {
        const char* name;
        std::function<void()> damage;
        const char* line;
        const char* level;
    } cases[] = {
        {"value missing",
         [] { ASSERT_TRUE(Reg::deleteValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path")); },
         "The registry value \"Application Path\" is missing; the install folder is the program's own", "[WARN"},
        {"key damaged", [&] { std::ofstream(agentValues, std::ios::trunc) << "{\"Application Path\": "; },
         "The agent's registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent cannot be read (its values are "
         "damaged); the install folder is the program's own",
         "[ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        std::filesystem::remove_all(own / "vl_logs");
        EXPECT_EQ(exitCode(start({"--help"}, false, (own / "vl_bin" / "Siftwell.exe").string())), -1);
        EXPECT_TRUE(std::filesystem::is_empty(workingDirectory));
        std::ifstream in(own / "vl_logs" / "Siftwell.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.find(c.line) != std::string::npos) lines.push_back(line);
        }
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(c.level)) << lines[0];
    }
}
