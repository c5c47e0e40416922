// The arguments of a start held inside execve, read while a fanotify mark of the test's own
// holds it: the new program's own argv, where /proc/<pid>/cmdline still shows the old image's.
#include "Platform/Process/HeldExec.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "ChildProcess.h"
#include "Platform/Process/ProcessFacts.h"
#include "support/HeldStart.h"
#include "support/TempDir.h"

using namespace VL::Platform;
using namespace std::chrono_literals;

namespace {

// The exit code of a child whose exec failed: this plus errno.
constexpr int ExecFailed = 100;

// A forked child that runs `body` (which execs) and is always reaped.
class Child {
public:
    explicit Child(const std::function<void()>& body)
    {
        _pid = ::fork();
        if (_pid == 0) {
            body();
            ::_exit(ExecFailed + errno);
        }
    }
    ~Child()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return _pid; }
    // The exit code (128 + signal), -1 when it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

private:
    pid_t _pid = -1;
};

void execWith(const std::string& program, std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
}

class HeldExecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "holding a start with fanotify needs root";
        std::filesystem::copy_file("/bin/true", program);
        gate = std::make_unique<VL::Test::HeldStartGate>(dir.path());
        if (!gate->problem.empty()) GTEST_SKIP() << "exec permission events are not available: " << gate->problem;
    }

    VL::Test::TempDir dir;
    const std::string program = (dir / "program").string();
    std::unique_ptr<VL::Test::HeldStartGate> gate;
};

}  // namespace

TEST(HeldExec, SyscallLinesAreParsedOrRefused)
{
    using Kind = SyscallLine::Kind;
    struct Case {
        const char* text;
        bool parsed;
        Kind kind;
        long number;
        std::uint64_t stack;
    };
    const Case cases[] = {
        {"running\n", true, Kind::Running, -1, 0},
        {"-1 0x7ffd1000 0x401000\n", true, Kind::UserSpace, -1, 0x7ffd1000},
        {"59 0x55d0 0x7ffe10 0x7ffe20 0x0 0x0 0x0 0x7ffe00 0x7f00aa\n", true, Kind::InCall, 59, 0x7ffe00},
        {"322 0x3 0x55d0 0x7ffe10 0x7ffe20 0x1000 0x0 0x7ffe00 0x7f00aa", true, Kind::InCall, 322, 0x7ffe00},
        {"", false, Kind::Running, -1, 0},
        {"59 0x1 0x2 0x3 0x4 0x5 0x6 0x7", false, Kind::Running, -1, 0},       // sp or pc missing
        {"59 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9", false, Kind::Running, -1, 0}, // one word too many
        {"59 1 0x2 0x3 0x4 0x5 0x6 0x7 0x8", false, Kind::Running, -1, 0},       // not hexadecimal
        {"x59 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8", false, Kind::Running, -1, 0},
        {"-2 0x1 0x2", false, Kind::Running, -1, 0},
        {"0x1g", false, Kind::Running, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto line = parseSyscallLine(c.text);
        ASSERT_EQ(line.has_value(), c.parsed);
        if (!line) continue;
        EXPECT_EQ(line->kind, c.kind);
        EXPECT_EQ(line->number, c.number);
        EXPECT_EQ(line->stack, c.stack);
    }
    const auto line = parseSyscallLine("59 0x55d0 0x7ffe10 0x7ffe20 0x0 0x0 0x0 0x7ffe00 0x7f00aa");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->arguments[0], 0x55d0u);
    EXPECT_EQ(line->arguments[1], 0x7ffe10u);
    EXPECT_EQ(line->arguments[2], 0x7ffe20u);
}

TEST_F(HeldExecTest, AHeldStartGivesTheNewProgramsArguments)
{
    std::vector<std::string> many{"many"};
    for (int i = 0; i < 3000; ++i) many.push_back("argument-" + std::to_string(i));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool fromAnotherThread;
    };
    const std::vector<Case> cases = {
        {"plain", {"first", "with blank", "", "ünïcode", "--last"}, false},
        // A pointer array of several pages and strings across page ends.
        {"many", many, false},
        {"long", {"long", std::string(100000, 'x'), "after"}, false},
        {"another thread", {"threaded", "argument"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = program;
        Child child([&] {
            if (!c.fromAnotherThread) return execWith(path, c.arguments);
            // The main thread waits in pause() while the second one execs.
            pthread_t thread;
            static const Case* current;
            static std::string target;
            current = &c;
            target = path;
            ::pthread_create(&thread, nullptr, [](void*) -> void* {
                execWith(target, current->arguments);
                ::_exit(ExecFailed + errno);
            }, nullptr);
            ::pause();
        });
        ASSERT_TRUE(gate->waitFor(child.pid()));
        const HeldExec held = readHeldExec(child.pid());
        // What /proc still shows is the test program's own line, the image being replaced.
        const auto old = ProcessFacts::commandLine(child.pid());
        gate->allowAll();
        EXPECT_EQ(child.wait(), 0);

        EXPECT_EQ(held.state, ExecState::InExec);
        ASSERT_TRUE(held.arguments);
        EXPECT_EQ(*held.arguments, c.arguments);
        ASSERT_TRUE(old);
        EXPECT_NE(*old, ProcessFacts::joinArguments(c.arguments));
    }
}

TEST_F(HeldExecTest, APageThatCannotBeReadEndsTheRead)
{
    struct Case {
        const char* name;
        bool arrayAtTheEdge;  // else a string runs into the unreadable page
    };
    for (const Case& c : {Case{"string", false}, Case{"pointer array", true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = program;
        Child child([&] {
            const long page = ::sysconf(_SC_PAGESIZE);
            auto* area = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (area == MAP_FAILED || ::mprotect(area + page, page, PROT_NONE) != 0) ::_exit(99);
            static char first[] = "edge", second[] = "ok", after[] = "after";
            if (c.arrayAtTheEdge) {
                // The array's third slot would lie on the unreadable page.
                auto** argv = reinterpret_cast<char**>(area + page - 2 * sizeof(char*));
                argv[0] = first;
                argv[1] = second;
                ::execv(path.c_str(), argv);
            } else {
                char* tail = area + page - 8;
                std::memcpy(tail, "12345678", 8);  // no end before the unreadable page
                char* argv[] = {first, second, tail, after, nullptr};
                ::execv(path.c_str(), argv);
            }
        });
        if (!gate->waitFor(child.pid(), 3s)) {
            if (child.wait(1s) == ExecFailed + EFAULT) GTEST_SKIP() << "this kernel reads the arguments before it opens the program";
            FAIL() << "the start was never held";
        }
        const HeldExec held = readHeldExec(child.pid());
        gate->allowAll();
        // The kernel refuses the same arguments once it copies them.
        EXPECT_EQ(child.wait(), ExecFailed + EFAULT);
        EXPECT_EQ(held.state, ExecState::InExec);
        ASSERT_TRUE(held.arguments);
        EXPECT_EQ(*held.arguments, (std::vector<std::string>{"edge", "ok"}));
    }
}

TEST(HeldExec, AProcessOutsideAnExecIsNotInOne)
{
    VL::Test::ChildProcess sleeper({"/bin/sleep", "30"});
    ASSERT_GT(sleeper.pid(), 0);
    const HeldExec running = readHeldExec(sleeper.pid());
    EXPECT_EQ(running.state, ExecState::NotInExec);
    EXPECT_FALSE(running.arguments);

    const pid_t gone = sleeper.pid();
    sleeper.stop();
    EXPECT_EQ(readHeldExec(gone).state, ExecState::Unknown);
    EXPECT_EQ(readHeldExec(0).state, ExecState::Unknown);
}
