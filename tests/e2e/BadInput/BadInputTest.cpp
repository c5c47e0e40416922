// Every program's answer to a command line it cannot take, run as a user runs it (a real
// process in a private agent root, its standard output and error apart): the help on "--help"
// and "-h", an unknown option, a bad value, a missing file or folder. Each row gives the exit
// status and the words the user must read. None of them scans the machine or reaches a
// running service: the roots are temporary folders and the service database is private.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FileText.h"
#include "support/ProgramRun.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Row {
    std::vector<std::string> args;
    int status;                        // 8-bit exit status
    std::vector<std::string> output;   // each on standard output
    std::vector<std::string> errors;   // each on standard error; none: it stays empty
};

struct Outcome {
    int status = -1000;
    std::string output, errors;
};

class BadInput : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(cwd); }

    // Runs the program from `cwd` to its end (bounded).
    Outcome run(const fs::path& program, const std::vector<std::string>& args)
    {
        VL::Test::ProgramRun::Options options;
        options.workingDirectory = cwd;
        options.errorOutput = root.path() / "errors.txt";
        VL::Test::ProgramRun process(program, args, root.path() / "output.txt", options);
        process.closeInput();
        Outcome outcome;
        outcome.status = process.wait(60s).value_or(-1000);
        outcome.output = VL::Test::readFile(root.path() / "output.txt");
        outcome.errors = VL::Test::readFile(root.path() / "errors.txt");
        return outcome;
    }

    void expectRows(const fs::path& program, const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            SCOPED_TRACE(program.filename().string() + " " + ::testing::PrintToString(row.args));
            const Outcome outcome = run(program, row.args);
            EXPECT_EQ(outcome.status, row.status) << outcome.output << outcome.errors;
            for (const auto& words : row.output) EXPECT_NE(outcome.output.find(words), std::string::npos) << outcome.output;
            for (const auto& words : row.errors) EXPECT_NE(outcome.errors.find(words), std::string::npos) << outcome.errors;
            if (row.errors.empty()) {
                EXPECT_EQ(outcome.errors, "");
            }
        }
    }

    // A copy in an install folder of its own, as the programs that keep their folders beside
    // them need.
    fs::path installed(const char* program, const char* name)
    {
        const fs::path copy = install / "vl_bin" / name;
        fs::create_directories(copy.parent_path());
        fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    VL::Test::PrivateRoot root;
    const fs::path install = root.path() / "install";
    const fs::path cwd = root.path() / "cwd";
};

}  // namespace

// The service's own log is not touched by a command line it refuses: a person's typo beside the
// running service leaves no line there.
TEST_F(BadInput, Keelhold)
{
    const fs::path program = installed(VL_KEELHOLD_PROGRAM, "Keelhold.exe");
    const fs::path serviceLog = install / "vl_logs" / "Keelhold.log";
    VL::Test::writeFile(serviceLog, "a line of the running service\r\n");
    const std::string help = "Usage " + program.string() + " [OPTIONS]";
    expectRows(program, {
        {{"--help"}, 255, {help, "General options"}, {}},
        {{"-h"}, 255, {help}, {}},
        {{"--colour"}, 1, {}, {"Error: unrecognised option '--colour'", "the options are '--mode', '--l', '--help'"}},
        {{}, 255, {help}, {"Keelhold.exe: the option '--mode' is required: SVC or CMD"}},
        {{"--mode", "FOO"}, 255, {help}, {"the option '--mode' expects SVC or CMD (in capitals), not 'FOO'"}},
        {{"--mode", "svc"}, 255, {help}, {"not 'svc'"}},
        {{"--mode"}, 1, {}, {"Error: the required argument for option '--mode' is missing"}},
        {{"--mode", "SVC"}, 255, {help}, {"--mode SVC needs one of '--c PATH', '--d', '--s', '--k' or '--sc'"}},
        {{"--mode", "CMD", "--c", "x"}, 1, {},
         {"Error: unrecognised option '--c'", "'--c' is no option of --mode CMD, which takes '--inventory' only"}},
        {{"--mode", "SVC", "--inventory"}, 1, {}, {"'--inventory' is no option of --mode SVC"}},
    });
    EXPECT_EQ(VL::Test::readFile(serviceLog), "a line of the running service\r\n");

    // A command line it takes is logged; a level it does not know and a service program that is
    // not there are named, and the run goes on (the service is made in the private database).
    const fs::path missing = root.path() / "nowhere" / "Keelhold.exe";
    expectRows(program, {{{"--mode", "SVC", "--c", missing.string(), "--l", "LOUD"}, 0, {},
                          {"the option '--l' expects DEBUG, INFO, WARN or ERROR, not 'LOUD'; it is ignored",
                           "warning: the service program '" + missing.string() + "' (the value of '--c') is no file"}}});
    EXPECT_NE(VL::Test::readFile(serviceLog).find("The agent was started with the following command line"),
              std::string::npos);
}

// Run by hand it says what it walks before it walks; a scan root that is not there is named and
// ends the run before the store is made.
TEST_F(BadInput, Siftwell)
{
    const fs::path program = installed(VL_SIFTWELL_PROGRAM, "Siftwell.exe");
    const fs::path folder = root.path() / "scan me";
    fs::create_directories(folder);
    VL::Test::writeFile(folder / "tool.exe", "MZ a small program");
    const fs::path missing = root.path() / "not there";
    const std::string usage = "Usage " + program.string() + " [OPTIONS]";
    expectRows(program, {
        {{"--help"}, 255, {usage, "--scanpath arg"}, {}},
        {{"-h"}, 255, {usage}, {}},
        {{"--colour"}, 255, {},
         {"Error: unrecognised option '--colour'",
          "Siftwell.exe: the options are '--messagepath', '--scanpath', '--loglevel', '--logsize', '--logage' and '--help'"}},
        {{"--logsize", "x"}, 255, {},
         {"Error: invalid stoi argument: the option '--logsize' expects a decimal number of megabytes, not 'x'"}},
        {{"--logage", "99999999999"}, 255, {},
         {"Error: stoi argument out of range: the option '--logage' expects a decimal number of days"}},
        {{"--loglevel", "LOUD"}, 255, {}, {"Error: the option '--loglevel' expects DEBUG, INFO, WARN or ERROR, not 'LOUD'"}},
        {{"--scanpath"}, 255, {}, {"Error: the required argument for option '--scanpath' is missing"}},
        {{"--scanpath", missing.string()}, 255, {}, {"Siftwell.exe: the scan root '" + missing.string() + "' is no folder"}},
    });
    EXPECT_FALSE(fs::exists(install / "vl_data" / "Siftwell.db"));

    // A root among others that is missing is named; the others are walked (2004: completed).
    expectRows(program, {{{"--scanpath", missing.string() + ";" + folder.string()}, 2004 & 0xff,
                          {"Siftwell.exe scans " + missing.string() + ", " + folder.string() + "\n"},
                          {"the scan root '" + missing.string() + "' is no folder"}},
                         {{"--scanpath", folder.string()}, 2004 & 0xff, {"Siftwell.exe scans " + folder.string() + "\n"}, {}}});
    EXPECT_TRUE(fs::exists(install / "vl_data" / "Siftwell.db"));
}

// The help and a refused line are answered before the toolkit starts: no display is needed.
TEST_F(BadInput, Trayden)
{
    expectRows(VL_TRAYDEN_PROGRAM, {
        // A help request ends the start-up like a refused line does.
        {{"--help"}, 255, {"Usage: Trayden", "--locale=<str>", "--messagepath=<str>"}, {}},
        {{"-h"}, 255, {"Usage: Trayden"}, {}},
        {{"--colour=blue"}, 255, {}, {"Unknown long option 'colour'", "Usage: Trayden"}},
        {{"--locale"}, 255, {}, {"Option 'locale' requires a value."}},
        {{"/locale", "en"}, 255, {}, {"Unexpected parameter '/locale'"}},
    });
    EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(BadInput, Chimebox)
{
    expectRows(VL_CHIMEBOX_PROGRAM, {
        {{"--help"}, 0, {"Usage: Chimebox", "--path=<str>", "--page=<str>"}, {}},
        {{"-h"}, 0, {"Usage: Chimebox"}, {}},
        {{"--colour=red"}, 255, {}, {"Unknown long option 'colour'", "Usage: Chimebox"}},
        {{"--page=about.html"}, 255, {}, {"Chimebox.exe: the option '--path' (the installed web folder) is required"}},
        // A number that is none counts as 0; it is named, and here the missing folder ends the start.
        {{"--x=wide", "--parent", "tray", "--page=about.html"}, 255, {},
         {"the option '--x' expects a width in pixels (decimal), not 'wide'; 0 is taken",
          "the option '--parent' expects a process id (decimal), not 'tray'; 0 is taken", "'--path'"}},
    });
}

// The installer helper ends with 0 whenever it was given no job, as its installer expects, but
// says why nothing was done.
TEST_F(BadInput, Pakrun)
{
    expectRows(VL_PAKRUN_PROGRAM, {
        {{"--help"}, 0, {"usage: Pakrun -sd", "Pakrun -cr KEY NAME MODE", "Pakrun -r"}, {}},
        {{"-h"}, 0, {"usage: Pakrun -sd"}, {}},
        {{}, 0, {}, {"Pakrun: no job given: nothing done; expected -sd, -cr KEY NAME MODE or -r"}},
        {{"-x"}, 0, {}, {"Pakrun: unknown job '-x': nothing done"}},
        {{"-cr", "SOFTWARE\\Corvane\\Flags", "Flag"}, 0, {}, {"Pakrun: -cr needs three arguments, KEY NAME MODE: nothing done"}},
        {{"-cr", "SOFTWARE\\Corvane\\Missing", "Flag", "no"}, 1603 & 0xff, {},
         {"Pakrun: -cr failed: the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Missing does not exist"}},
    });
}

// It writes nothing to the console, whatever it is given, and makes no file of a help request.
TEST_F(BadInput, Keyglass)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"only-one"}, {}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome outcome = run(VL_KEYGLASS_PROGRAM, args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output + outcome.errors, "");
    }
    EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(BadInput, Vlmsi)
{
    expectRows(VL_VLMSI_PROGRAM, {
        {{"--help"}, 0, {"usage: vlmsi call LIBRARY"}, {}},
        {{"-h"}, 0, {"usage: vlmsi call LIBRARY"}, {}},
        {{"--colour"}, 2, {}, {"vlmsi: unknown command: --colour"}},
        {{"call"}, 2, {}, {"vlmsi: call needs a library"}},
        {{"call", (root.path() / "none.so").string(), "CheckServer"}, 1, {}, {"vlmsi: cannot load " + (root.path() / "none.so").string()}},
    });
}

TEST_F(BadInput, Vlsupervisor)
{
    expectRows(VL_SUPERVISOR_PROGRAM, {
        {{"--help"}, 0, {"usage: vlsupervisor --service NAME"}, {}},
        {{"-h"}, 0, {"usage: vlsupervisor --service NAME"}, {}},
        {{"--colour"}, 2, {}, {"vlsupervisor: unknown option '--colour'", "usage: vlsupervisor"}},
        {{}, 2, {}, {"vlsupervisor: the option '--service NAME' is required"}},
        {{"--service"}, 2, {}, {"vlsupervisor: the option '--service' needs a value"}},
        {{"--service", "demo", "--shutdown-wait-ms", "soon"}, 2, {},
         {"the option '--shutdown-wait-ms' expects a whole number from 0 to 86400000, not 'soon'"}},
        {{"--service", "NoSuchService"}, 1, {},
         {"vlsupervisor: cannot run the service 'NoSuchService': Windows error 1060: The specified service does not exist"}},
    });
}

// An internal helper of the driver, started with its descriptors: by hand it keeps its exit
// status and says in one line what it is.
TEST_F(BadInput, VldriverMark)
{
    const std::string expected = "vldriver-mark: expected UID GID MASK (decimal, UID not 0); an internal helper that only vldriver starts\n";
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"1000", "1000"}, {"one", "1000", "8"}, {"0", "0", "8"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome outcome = run(VL_MARK_PROGRAM, args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.errors, expected);
        EXPECT_EQ(outcome.output, "");
    }
}
