/*
 * Runs the built vlreg tool as a child process against a registry private to the test, and checks
 * its exit codes, its printed text and what it leaves in the registry. The fixture's helper starts
 * the tool, waits for it and returns the code with both output streams. The tests then look at the
 * result from a second side, through the registry library in this process or straight at the files
 * on disk, so tool and library must see the same root. The exit codes expected are 0 for done, 1
 * for not found, 2 for refused arguments and 3 for damaged data.
 */
#include "Platform/Registry/Registry.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace Reg = VL::Platform::Registry;

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";

// The code stays -1 when the child did not end by a normal exit, so a crash cannot match an
// expected code.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class VlregTest : public ::testing::Test {
protected:
    // Runs the real tool with the test's private registry (inherited environment).
    Outcome vlreg(const std::vector<std::string>& args) {
        // Both files are reopened with "w" on each run, so an outcome holds only the text of its
        // own run.
        const auto outFile = root.path() / "stdout";
        const auto errFile = root.path() / "stderr";
        pid_t pid = ::fork();
        if (pid == 0) {
            // The codes 120 and 121 lie outside the tool's 0 to 3 and tell a failed redirect from
            // a failed exec. _exit is used so that the forked copy does not run the test program's
            // exit handlers or flush its buffers.
            if (!std::freopen(outFile.c_str(), "w", stdout) || !std::freopen(errFile.c_str(), "w", stderr)) ::_exit(120);
            // The pointers borrow the strings in args, which stay alive until execv replaces the
            // process image.
            std::vector<char*> argv{const_cast<char*>("vlreg")};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(VL_BINARY_DIR "/tools/vlreg/vlreg", argv.data());
            ::_exit(121);
        }
        // The wait comes before the files are read, as they are complete only once the child has
        // ended.
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outFile), slurp(errFile)};
    }

    VL::Test::PrivateRoot root;
};

TEST_F(VlregTest, EveryTypeRoundTripsThroughTheTool) {
    struct Case {
        std::vector<std::string> set;  // TYPE DATA...
        std::string printed;
        Reg::Value stored;
    };
    // A single REG_MULTI_SZ argument is split at semicolons, while several arguments are taken as
    // they are: "a;b;c" gives three strings, but "x;y" with "z" gives two. Numbers may be given in
    // hex and print in decimal, so 0x1F prints 31.
    const std::vector<Case> cases = {
        {{"REG_SZ", "C:\\Program Files\\Velmora"}, "C:\\Program Files\\Velmora\n", Reg::Value::string(L"C:\\Program Files\\Velmora")},
        {{"REG_SZ", "\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9\n", Reg::Value::string(L"\u00e9t\u00e9")},
        {{"REG_EXPAND_SZ", "%TEMP%"}, "%TEMP%\n", Reg::Value::expandString(L"%TEMP%")},
        {{"REG_MULTI_SZ", "a;b;c"}, "a\nb\nc\n", Reg::Value::multiString({L"a", L"b", L"c"})},
        {{"REG_MULTI_SZ", "x;y", "z"}, "x;y\nz\n", Reg::Value::multiString({L"x;y", L"z"})},
        {{"REG_DWORD", "4294967295"}, "4294967295\n", Reg::Value::dword(0xFFFFFFFF)},
        {{"REG_DWORD", "0x1F"}, "31\n", Reg::Value::dword(31)},
        {{"REG_QWORD", "0xFFFFFFFFFFFFFFFF"}, "18446744073709551615\n", Reg::Value::qword(~0ull)},
        {{"REG_BINARY", "00AB7f"}, "00ab7f\n", Reg::Value::binary({0x00, 0xAB, 0x7F})},
    };
    // Every case writes the same value name, so each set must replace both the data and the type
    // left by the one before.
    for (const auto& c : cases) {
        std::vector<std::string> args{"set", kKey, "V"};
        args.insert(args.end(), c.set.begin(), c.set.end());
        auto set = vlreg(args);
        ASSERT_EQ(set.code, 0) << c.set[1] << ": " << set.err;
        EXPECT_EQ(Reg::readValue(L"HKLM\\SOFTWARE\\Corvane\\Velmora Agent", L"V"), c.stored) << c.set[1];
        // The value was set as "V" and is read as "v": names match without regard to case.
        auto get = vlreg({"get", kKey, "v"});
        EXPECT_EQ(get.code, 0);
        EXPECT_EQ(get.out, c.printed);
    }
}

TEST_F(VlregTest, ListDeleteAndExitCodes) {
    ASSERT_EQ(vlreg({"set", kKey, "Flag", "REG_DWORD", "3"}).code, 0);
    ASSERT_EQ(vlreg({"set", kKey, "Hosts", "REG_MULTI_SZ", "a", "b"}).code, 0);
    ASSERT_EQ(vlreg({"set", "--root-only", kKey + "\\Secret", "K", "REG_BINARY", "01"}).code, 0);
    auto list = vlreg({"list", kKey});
    EXPECT_EQ(list.code, 0);
    // Here the strings of a multi-string are joined by semicolons, where get prints one per line.
    // The subkey follows the values, in lower case and with a backslash.
    EXPECT_EQ(list.out, "Flag\tREG_DWORD\t3\nHosts\tREG_MULTI_SZ\ta;b\nsecret\\\n");
    struct stat st {};
    ASSERT_EQ(::stat((root.registryDir() / "hkey_local_machine/software/corvane/velmora agent/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // This must come before the table, whose first two cases expect Flag to be gone.
    EXPECT_EQ(vlreg({"del", kKey, "FLAG"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // 4294967296 is 2^32, one more than a DWORD holds, and "abc" has an odd number of hex digits.
    // An empty string inside a list is refused in both ways of writing it.
    const std::vector<Case> cases = {
        {{"get", kKey, "Flag"}, 1},
        {{"del", kKey, "Flag"}, 1},
        {{"get", kKey + "\\Nowhere", "X"}, 1},
        {{"list", kKey + "\\Nowhere"}, 1},
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"get", kKey}, 2},
        {{"set", kKey, "X", "REG_DWORD", "4294967296"}, 2},
        {{"set", kKey, "X", "REG_DWORD", "-1"}, 2},
        {{"set", kKey, "X", "REG_DWORD", "12abc"}, 2},
        {{"set", kKey, "X", "REG_BINARY", "abc"}, 2},
        {{"set", kKey, "X", "REG_SZ", "a", "b"}, 2},
        {{"set", kKey, "X", "REG_NONE", "a"}, 2},
        {{"set", kKey, "X", "REG_SZ"}, 2},
        {{"set", "HKLM\\..\\x", "X", "REG_SZ", "a"}, 2},
        {{"set", kKey, "X", "REG_MULTI_SZ", "a;b;;c"}, 2},
        {{"set", kKey, "X", "REG_MULTI_SZ", "a;"}, 2},
        {{"set", kKey, "X", "REG_MULTI_SZ", "a", "", "c"}, 2},
    };
    for (const auto& c : cases) {
        auto r = vlreg(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.code, c.code) << joined;
        EXPECT_FALSE(r.err.empty()) << joined;
    }
    // No refused set may have stored anything under X.
    EXPECT_FALSE(Reg::readValue(L"HKLM\\SOFTWARE\\Corvane\\Velmora Agent", L"X"));
    auto help = vlreg({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("REG_MULTI_SZ"), std::string::npos);
}

TEST_F(VlregTest, EveryCommandTellsOfADamagedFileAndWhereItsCopyIs) {
    ASSERT_EQ(vlreg({"set", kKey, "Flag", "REG_DWORD", "3"}).code, 0);
    const auto folder = root.registryDir() / "hkey_local_machine/software/corvane/velmora agent";
    const std::string garbage = "{\"Flag\": {\"type\": ";
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const std::vector<Case> cases = {
        {{"get", kKey, "Flag"}, 3},
        {{"list", kKey}, 3},
        {{"set", kKey, "Flag", "REG_DWORD", "4"}, 0},
        {{"del", kKey, "Flag"}, 1},  // the replaced file no longer holds it
    };
    // The file is damaged again for each command, since the command before may have moved or
    // replaced it.
    for (const auto& c : cases) {
        std::ofstream(folder / "values.json", std::ios::binary | std::ios::trunc) << garbage;
        auto r = vlreg(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << c.args[0] << ": " << r.err;
        std::vector<std::filesystem::path> copies;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind("values.json.corrupt.", 0) == 0) copies.push_back(entry.path());
        }
        // One copy is expected after every round, not one more each time.
        ASSERT_EQ(copies.size(), 1u) << c.args[0];
        EXPECT_NE(r.err.find(copies[0].string()), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_EQ(slurp(copies[0]), garbage);
    }
}

TEST_F(VlregTest, DamagedValuesAreToldNotMissing) {
    ASSERT_EQ(vlreg({"set", kKey, "Flag", "REG_DWORD", "3"}).code, 0);
    const auto file = root.registryDir() / "hkey_local_machine/software/corvane/velmora agent/values.json";
    // This is valid JSON whose data does not fit its type. Only that value counts as damaged:
    // asking for another name still gives 1, not 3.
    std::ofstream(file, std::ios::binary) << R"({"Flag": {"type": "REG_DWORD", "data": "three"}})";
    auto get = vlreg({"get", kKey, "Flag"});
    EXPECT_EQ(get.code, 3);
    EXPECT_NE(get.err.find("damaged"), std::string::npos) << get.err;
    EXPECT_EQ(vlreg({"get", kKey, "Other"}).code, 1);
}

}  // namespace
