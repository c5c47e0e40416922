// Whether an open on a user's FUSE mount is its process's loader's: told by the kernel's saved
// auxiliary vector and the environment of the process's image, never by anything else. A table
// of environments, and real processes (a dynamically linked program, the loader started
// directly, one whose environment names a preload) read at their own /proc entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LoaderFacts.h"
#include "LoaderVerdicts.h"

using VlDriver::LoaderFacts;
using Open = LoaderFacts::Open;
using namespace std::chrono_literals;

namespace {

std::string environment(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& entry : entries) out += entry + '\0';
    return out;
}

TEST(LoaderFacts, TheLoadersOwnNamesInTheEnvironmentOrNoInterpreterMakeAnOpenTheLoaders) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        bool withoutInterpreter;
        std::string environment;  // as /proc/<pid>/environ gives it
        Open expected;
    };
    const Case cases[] = {
        {"nothing for the loader", false, environment({"HOME=/h", "PATH=/bin"}), Open::Read},
        {"a preload", false, environment({"HOME=/h", "LD_PRELOAD=/x.so"}), Open::Loader},
        {"an audit library", false, environment({"LD_AUDIT=x.so"}), Open::Loader},
        {"a library path", false, environment({"A=1", "LD_LIBRARY_PATH=/fuse"}), Open::Loader},
        {"an empty preload names nothing", false, environment({"LD_PRELOAD="}), Open::Read},
        {"names that only contain one", false, environment({"XLD_PRELOAD=/x.so", "A=LD_AUDIT=y"}), Open::Read},
        {"the last entry without its end", false, "HOME=/h\0LD_PRELOAD=/x"s, Open::Loader},
        {"no interpreter: the loader started directly", true, environment({"HOME=/h"}), Open::Loader},
        {"an empty environment", false, "", Open::Read},
    };
    for (const Case& c : cases) EXPECT_EQ(LoaderFacts::decide(c.withoutInterpreter, c.environment), c.expected) << c.name;
}

std::string loader() {
    for (const char* path : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return {};
}

// A process that sleeps in its image, started with `argv` and `env`.
class Sleeper {
public:
    Sleeper(std::vector<std::string> argv, std::vector<std::string> env) {
        _pid = ::fork();
        if (_pid == 0) {
            std::vector<char*> args, envp;
            for (auto& a : argv) args.push_back(a.data());
            for (auto& e : env) envp.push_back(e.data());
            args.push_back(nullptr);
            envp.push_back(nullptr);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        // Its image is made once its /proc entry shows the program, not the test.
        for (int i = 0; i < 500 && std::filesystem::read_symlink("/proc/" + std::to_string(_pid) + "/exe") ==
                                       std::filesystem::read_symlink("/proc/self/exe");
             ++i) {
            std::this_thread::sleep_for(2ms);
        }
        std::this_thread::sleep_for(50ms);
    }
    ~Sleeper() {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(_pid); }

private:
    pid_t _pid = -1;
};

TEST(LoaderFacts, ARealProcessIsReadAtItsOwnEntries) {
    const std::string ld = loader();
    if (ld.empty()) GTEST_SKIP() << "no loader where this test looks";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> env;
        Open expected;
    };
    const Case cases[] = {
        {"a dynamically linked program", {"/bin/sleep", "30"}, {"HOME=/"}, Open::Read},
        {"with a preload", {"/bin/sleep", "30"}, {"LD_PRELOAD=/nonexistent.so"}, Open::Loader},
        {"the loader started directly", {ld, "/bin/sleep", "30"}, {"HOME=/"}, Open::Loader},
    };
    for (const Case& c : cases) {
        Sleeper process(c.argv, c.env);
        EXPECT_EQ(LoaderFacts::of(process.pid()), c.expected) << c.name;
    }
    // Gone: nothing can be read.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    EXPECT_EQ(LoaderFacts::of(static_cast<std::uint32_t>(gone)), Open::Unknown);
}

// The lane of a process's facts is its real user's, whatever its /proc entry or its effective
// uid says: a user's process can make both root's (not dumpable; a set-user-id program).
TEST(LoaderVerdicts, AProcessIsOnItsRealUsersLane) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing users needs root";
    constexpr uid_t User = 65534;
    struct Case {
        const char* name;
        uid_t effective;
        int dumpable;  // what the process sets after its change of user
    };
    const Case cases[] = {
        {"not dumpable: its /proc entry is root's", User, 0},
        {"dumpable again", User, 1},
        {"root's effective uid, its real one the user's", 0, 1},
    };
    for (const Case& c : cases) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresuid(User, c.effective, c.effective) != 0 || ::prctl(PR_SET_DUMPABLE, c.dumpable) != 0) ::_exit(1);
            [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << c.name;
        ::close(ready[0]);
        EXPECT_EQ(VlDriver::LoaderVerdicts::laneOf(static_cast<std::uint32_t>(child)), std::optional<uid_t>(User)) << c.name;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(VlDriver::LoaderVerdicts::laneOf(static_cast<std::uint32_t>(child)), std::nullopt) << c.name << ", gone";
    }
}

}  // namespace
