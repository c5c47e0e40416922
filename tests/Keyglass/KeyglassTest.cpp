// The settings reader through the built program: what lands in the output file for each kind
// of value, and which outputs it refuses to write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Registry/Registry.h"
#include "Platform/Text/Utf.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using VL::Test::readFile;
namespace Registry = VL::Platform::Registry;

namespace {

const std::wstring kAgentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";

struct Outcome {
    int status = -1;          // the exit status, -1 when it did not end in time or died
    std::string console;      // standard output and error together
};

Outcome runKeyglass(const std::vector<std::string>& args, const fs::path& consoleFile)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<std::string> all{VL_KEYGLASS_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Outcome run;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
            break;
        }
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(consoleFile);
    std::stringstream text;
    text << in.rdbuf();
    run.console = text.str();
    return run;
}

std::string repeat(const std::string& unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

}  // namespace

TEST(Keyglass, WritesTheValueAsTheInstallerReadsIt)
{
    struct Case {
        const char* what;
        std::optional<Registry::Value> stored;  // under the asked name; nullopt: absent
        std::string name;
        std::optional<std::string> before;      // the output file's content; nullopt: no file
        std::string after;
    };
    const auto text = [](const std::string& utf8) { return Registry::Value::string(VL::Platform::Text::fromUtf8(utf8)); };
    const std::string euro = "\xe2\x82\xac";   // three bytes
    const std::string eacute = "\xc3\xa9";     // two bytes
    const Case cases[] = {
        {"an absent value gives an empty file", std::nullopt, "ServerHost", std::nullopt, ""},
        {"an existing file is truncated first", text("abc"), "ServerHost", std::string(300, 'z'), "abc"},
        {"an absent value empties an existing file", std::nullopt, "ServerHost", std::string("old"), ""},
        {"127 characters are written whole", text(std::string(127, 'q')), "ServerHost", std::nullopt,
         std::string(127, 'q')},
        {"128 characters do not fit the read", text(std::string(128, 'q')), "ServerHost", std::nullopt, ""},
        {"value names ignore case", text("abc"), "SERVERHOST", std::nullopt, "abc"},
        {"254 bytes of UTF-8 are written whole", text(repeat(euro, 84) + eacute), "ServerHost", std::nullopt,
         repeat(euro, 84) + eacute},
        {"more is cut before the character that does not fit", text(repeat(euro, 85)), "ServerHost", std::nullopt,
         repeat(euro, 84)},
        {"a secret is never copied", text("khupvik:iqjnrwsv"), "StopText", std::nullopt, ""},
        {"nor in another case", text("pbkdf2-sha256$1$00$00"), "uninstallpwd", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        VL::Test::PrivateRoot root;
        if (c.stored) {
            // Stored under the name's first spelling; the asked name may differ in case.
            const std::string stored = c.name == "SERVERHOST" ? "ServerHost" : c.name;
            ASSERT_TRUE(Registry::writeValue(kAgentKey, VL::Platform::Text::fromUtf8(stored), *c.stored));
        }
        const fs::path output = root.path() / "setting.txt";
        if (c.before) std::ofstream(output) << *c.before;
        const Outcome run = runKeyglass({output.string(), c.name}, root.path() / "console.out");
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.console, "") << c.what;
        ASSERT_TRUE(fs::is_regular_file(output)) << c.what;
        EXPECT_EQ(readFile(output), c.after) << c.what;
        struct stat st {};
        ASSERT_EQ(::stat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    }
}

TEST(Keyglass, RefusesOutputsThatAreNoRegularFileOfTheirOwn)
{
    VL::Test::PrivateRoot root;
    ASSERT_TRUE(Registry::writeValue(kAgentKey, L"ServerHost", Registry::Value::string(L"server.example")));
    const fs::path console = root.path() / "console.out";

    // A link: neither it nor what it points to is written.
    const fs::path target = root.path() / "target.txt";
    std::ofstream(target) << "keep";
    const fs::path link = root.path() / "link.txt";
    fs::create_symlink(target, link);
    EXPECT_EQ(runKeyglass({link.string(), "ServerHost"}, console).status, 0);
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_TRUE(fs::is_symlink(link));
    // A dangling link makes no file where it points.
    const fs::path dangling = root.path() / "dangling.txt";
    fs::create_symlink(root.path() / "made.txt", dangling);
    EXPECT_EQ(runKeyglass({dangling.string(), "ServerHost"}, console).status, 0);
    EXPECT_FALSE(fs::exists(root.path() / "made.txt"));

    // A FIFO without a reader neither blocks the program nor gets the value.
    const fs::path fifo = root.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(runKeyglass({fifo.string(), "ServerHost"}, console).status, 0);

    // Too few arguments: nothing at all, still 0.
    EXPECT_EQ(runKeyglass({(root.path() / "none.txt").string()}, console).status, 0);
    EXPECT_FALSE(fs::exists(root.path() / "none.txt"));
    EXPECT_EQ(runKeyglass({}, console).status, 0);
}
