// The arguments, environment and path of a start held inside execve, read while a fanotify mark
// of the test's own holds it: the new program's own, where /proc/<pid>/cmdline and environ still
// show the old image's.
#include "Platform/Process/HeldExec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "ChildProcess.h"
#include "Platform/Process/ProcessFacts.h"
#include "support/HeldStart.h"
#include "support/OtherListener.h"
#include "support/TempDir.h"

using namespace VL::Platform;
using namespace std::chrono_literals;

namespace {

// The exit code of a child whose exec failed: this plus errno.
constexpr int ExecFailed = 100;

// A forked child that runs `body` (which execs) and is always reaped.
class Child {
public:
    // If body returns, its exec failed, and the child leaves with 100 plus errno: ENOENT (2) reads
    // as 102. _exit keeps the forked copy from running the test program's exit handlers.
    explicit Child(const std::function<void()>& body)
    {
        _pid = ::fork();
        if (_pid == 0) {
            body();
            ::_exit(ExecFailed + errno);
        }
    }
    // After wait() has reaped the child, _pid is -1, so a number the kernel may have handed to
    // another process is not signalled.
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
        // Polls with WNOHANG instead of blocking, so a start that stays held cannot hang the test.
        // On a timeout _pid is kept, and the destructor kills and reaps the child.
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

// Returns only when execv failed. The pointers refer to the strings of the by-value vector, which
// live until then. The first argument becomes argv[0] and need not match program.
void execWith(const std::string& program, std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
}

// Gives each test its own copy of /bin/true and a gate on the directory that holds it. A test
// forks a child that execs the copy, waits until the gate holds that start, reads it with
// readHeldExec and then lets it go with allowAll().
class HeldExecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "holding a start with fanotify needs root";
        std::filesystem::copy_file("/bin/true", program);
        gate = std::make_unique<VL::Test::HeldStartGate>(dir.path());
        // A skip in SetUp keeps the test body from running, so the bodies can use gate without
        // checking it.
        if (!gate->problem.empty()) GTEST_SKIP() << "exec permission events are not available: " << gate->problem;
    }

    // The order of these members matters: program is built from dir, and the gate, declared last,
    // is destroyed before the directory object.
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
        // For a line inside a call this is the seventh word after the number, 0x7ffe00 in the
        // first 59 case, with the program counter 0x7f00aa behind it. A running process shows no
        // registers, so 0 is expected.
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
        // A refused line has no fields to compare; its kind, number and stack in the table are
        // unused.
        if (!line) continue;
        EXPECT_EQ(line->kind, c.kind);
        EXPECT_EQ(line->number, c.number);
        EXPECT_EQ(line->stack, c.stack);
    }
    // The arguments must keep their order: in an execve call the first three are the path, argv
    // and envp pointers, from which a reader finds the strings.
    const auto line = parseSyscallLine("59 0x55d0 0x7ffe10 0x7ffe20 0x0 0x0 0x0 0x7ffe00 0x7f00aa");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->arguments[0], 0x55d0u);
    EXPECT_EQ(line->arguments[1], 0x7ffe10u);
    EXPECT_EQ(line->arguments[2], 0x7ffe20u);
}

TEST_F(HeldExecTest, AHeldStartGivesTheNewProgramsArguments)
{
    std::vector<std::string> many{"many"};
    // With "many" and the closing null this makes 3002 pointers, or 24016 bytes at 8 bytes each,
    // which needs at least six pages of 4096 bytes.
    for (int i = 0; i < 3000; ++i) many.push_back("argument-" + std::to_string(i));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // The exec comes from a second thread, while the reader is still given only the process's
        // pid. Looking at the main thread alone would find pause() and miss the exec.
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
            // Statics, because the function passed to pthread_create cannot capture c or path.
            // Each case forks anew, so a child sets only its own copy of them.
            static const Case* current;
            static std::string target;
            current = &c;
            target = path;
            ::pthread_create(&thread, nullptr, [](void*) -> void* {
                // A successful exec ends the waiting main thread, and the new program keeps the
                // process's pid, so the parent can wait for it as in the other cases.
                execWith(target, current->arguments);
                ::_exit(ExecFailed + errno);
            }, nullptr);
            ::pause();
        });
        // Both reads below must happen while the gate holds the start. After allowAll() the old
        // image's memory goes away, and the new program may have ended before a read.
        ASSERT_TRUE(gate->waitFor(child.pid()));
        const HeldExec held = readHeldExec(child.pid());
        // What /proc still shows is the test program's own line, the image being replaced.
        const auto old = ProcessFacts::commandLine(child.pid());
        gate->allowAll();
        // The 0 comes from the copied program itself, so the start went on normally after it was
        // held and read.
        EXPECT_EQ(child.wait(), 0);

        EXPECT_EQ(held.state, ExecState::InExec);
        ASSERT_TRUE(held.arguments);
        EXPECT_EQ(*held.arguments, c.arguments);
        ASSERT_TRUE(old);
        // Proves that the read came before the image changed: with the new program already in
        // place, the two lines would be equal.
        EXPECT_NE(*old, ProcessFacts::joinArguments(c.arguments));
    }
}

// Each case combines an environment with one way to name the program: an absolute path, a path
// relative to the working directory, a name below an open folder, or a descriptor of the file
// itself. Environment, path, descriptor and flags must come back as the child passed them.
TEST_F(HeldExecTest, AHeldStartGivesTheNewProgramsEnvironmentAndPath)
{
    std::vector<std::string> crowd;
    // The values are 0 to 49 characters long, so the strings have uneven lengths and some
    // variables are empty.
    for (int i = 0; i < 2000; ++i) crowd.push_back("VAR_" + std::to_string(i) + "=" + std::string(i % 50, 'v'));
    crowd.push_back("LD_PRELOAD=/late/after/many.so");
    // More pointers than the usual budget holds, which a large stack limit lets an exec pass.
    std::vector<std::string> padded(300000, "A=");
    // The 300002 pointers, null included, take 2400016 bytes and the "A=" strings another 900000,
    // which stays below the 6 MiB limit that applies in the child.
    padded.push_back("LD_PRELOAD=/past/the/padding.so");
    enum class Call { Execve, ExecveRelative, ExecveatFolder, ExecveatEmptyPath };
    struct Case {
        const char* name;
        Call call;
        std::vector<std::string> environment;
        bool nullEnvironment;
        std::vector<std::string> names;     // asked for; empty: all
        std::vector<std::string> expected;  // what comes back
        // When the budget ends before the wanted variable, the expected result is an empty list,
        // not an absent one, so an empty answer does not prove that the variable is unset. The
        // last two cases differ only in this value.
        std::size_t budget = MaxExecArgumentBytes;
    };
    const std::vector<Case> cases = {
        {"all of it", Call::Execve, {"HOME=/root", "LD_PRELOAD=/a.so b.so", "EMPTY=", "ü=ñ"}, false, {},
         {"HOME=/root", "LD_PRELOAD=/a.so b.so", "EMPTY=", "ü=ñ"}},
        // A name is matched whole: LD_PRELOADX is another variable, and a string without "=" none.
        {"only the names asked for", Call::ExecveRelative,
         {"LD_AUDIT=x.so", "PATH=/bin", "LD_PRELOADX=no", "LD_PRELOAD", "LD_PRELOAD=yes.so", "LD_AUDIT=y.so"}, false,
         {"LD_PRELOAD", "LD_AUDIT"}, {"LD_AUDIT=x.so", "LD_PRELOAD=yes.so", "LD_AUDIT=y.so"}},
        {"a null environment", Call::ExecveatFolder, {}, true, {}, {}},
        // A pointer array of several pages; the one entry asked for comes last.
        {"many entries", Call::ExecveatEmptyPath, crowd, false, {"LD_PRELOAD"}, {"LD_PRELOAD=/late/after/many.so"}},
        {"padding within the usual budget", Call::Execve, padded, false, {"LD_PRELOAD"}, {}},
        {"padding within what any exec may take", Call::Execve, padded, false, {"LD_PRELOAD"},
         {"LD_PRELOAD=/past/the/padding.so"}, MaxExecStackBytes},
    };
    // Collects the call value of each start; an insert that fails below means that two starts
    // could not be told apart.
    std::set<std::uint64_t> calls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = program;
        const std::string folder = dir.path().string();
        Child child([&] {
            std::vector<char*> env;
            for (const auto& e : c.environment) env.push_back(const_cast<char*>(e.c_str()));
            env.push_back(nullptr);
            char name[] = "program";
            char* argv[] = {name, nullptr};
            // Linux takes a null envp as an empty environment, so this case expects an empty list
            // instead of a failed read.
            char** envp = c.nullEnvironment ? nullptr : env.data();
            // The loader would complain about the objects named: they do not exist.
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 2);
            // Room for the padding: the kernel allows a quarter of the stack limit, up to 6 MiB.
            const rlimit stack{64 << 20, 64 << 20};
            ::setrlimit(RLIMIT_STACK, &stack);
            switch (c.call) {
            case Call::Execve: ::execve(path.c_str(), argv, envp); break;
            case Call::ExecveRelative:
                // The path must be reported as passed, "./program"; its meaning depends on the
                // child's working directory, which the parent does not share.
                if (::chdir(folder.c_str()) == 0) ::execve("./program", argv, envp);
                break;
            case Call::ExecveatFolder: {
                const int at = ::open(folder.c_str(), O_PATH | O_DIRECTORY);
                // dup2 gives the descriptor a fixed number that the parent can compare with
                // directoryFd. If a step fails, the body returns and the child exits with 100 plus
                // errno.
                if (::dup2(at, 37) == 37) ::syscall(SYS_execveat, 37, "program", argv, envp, 0);
                break;
            }
            case Call::ExecveatEmptyPath: {
                const int at = ::open(path.c_str(), O_PATH);
                // With an empty path and AT_EMPTY_PATH the kernel runs the file behind descriptor
                // 38, so the descriptor alone identifies the program.
                if (::dup2(at, 38) == 38) ::syscall(SYS_execveat, 38, "", argv, envp, AT_EMPTY_PATH);
                break;
            }
            }
        });
        ASSERT_TRUE(gate->waitFor(child.pid()));
        HeldExecQuery query;
        // Must be switched off here, since a default query does read the arguments, as the test
        // above relies on.
        query.arguments = false;
        query.environment = true;
        query.environmentNames = c.names;
        query.program = true;
        query.budget = c.budget;
        const HeldExec held = readHeldExec(child.pid(), query);
        // One held call reads as the same call every time; each start is another one.
        const std::uint64_t again = readHeldExec(child.pid()).call;
        gate->allowAll();
        EXPECT_EQ(child.wait(), 0);

        EXPECT_EQ(held.state, ExecState::InExec);
        // The second read used a default query, so the call value must not depend on what was
        // asked for or on the budget.
        EXPECT_EQ(again, held.call);
        EXPECT_TRUE(calls.insert(held.call).second);
        EXPECT_FALSE(held.arguments) << "not asked for";
        ASSERT_TRUE(held.environment);
        // Entries keep the order of the environment, not that of the names asked for, and a
        // variable set twice comes back twice, as LD_AUDIT does.
        EXPECT_EQ(*held.environment, c.expected);
        ASSERT_TRUE(held.path);
        switch (c.call) {
        case Call::Execve:
            EXPECT_EQ(*held.path, path);
            EXPECT_EQ(held.directoryFd, AT_FDCWD);
            break;
        case Call::ExecveRelative:
            EXPECT_EQ(*held.path, "./program");
            EXPECT_EQ(held.directoryFd, AT_FDCWD);
            break;
        case Call::ExecveatFolder:
            EXPECT_EQ(*held.path, "program");
            EXPECT_EQ(held.directoryFd, 37);
            EXPECT_EQ(held.flags, 0);
            break;
        case Call::ExecveatEmptyPath:
            EXPECT_EQ(*held.path, "");
            EXPECT_EQ(held.directoryFd, 38);
            EXPECT_EQ(held.flags, AT_EMPTY_PATH);
            break;
        }
    }
}

// Lays a string or a pointer array against a page without access. The entries before the edge must
// come back, and nothing after it, not even the readable string "after".
TEST_F(HeldExecTest, APageThatCannotBeReadEndsTheRead)
{
    enum class Edge { String, Arguments, Environment };
    struct Case {
        const char* name;
        Edge edge;  // what runs into the unreadable page
    };
    for (const Case& c : {Case{"string", Edge::String}, Case{"pointer array", Edge::Arguments},
                          Case{"environment array", Edge::Environment}}) {
        SCOPED_TRACE(c.name);
        const std::string path = program;
        Child child([&] {
            const long page = ::sysconf(_SC_PAGESIZE);
            auto* area = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            // Exit code 99 lies below ExecFailed, so a failed setup cannot be taken for a failed
            // exec.
            if (area == MAP_FAILED || ::mprotect(area + page, page, PROT_NONE) != 0) ::_exit(99);
            static char first[] = "edge", second[] = "ok", after[] = "after";
            // The array's third slot would lie on the unreadable page.
            auto** edge = reinterpret_cast<char**>(area + page - 2 * sizeof(char*));
            // With pages of 4096 bytes and 8-byte pointers these slots lie at offsets 4080 and
            // 4088. The next would start at 4096, so the array has no null that can be read.
            edge[0] = first;
            edge[1] = second;
            if (c.edge == Edge::Arguments) {
                ::execv(path.c_str(), edge);
            } else if (c.edge == Edge::Environment) {
                // These arguments end normally, so only the environment read meets the edge.
                char* argv[] = {first, nullptr};
                ::execve(path.c_str(), argv, edge);
            } else {
                // The last eight bytes of the readable page. The reader has to drop this
                // unfinished string instead of returning "12345678" as an argument.
                char* tail = area + page - 8;
                std::memcpy(tail, "12345678", 8);  // no end before the unreadable page
                char* argv[] = {first, second, tail, after, nullptr};
                ::execv(path.c_str(), argv);
            }
        });
        // A start can end before the gate sees it, if the kernel copies the arguments before it
        // opens the program or another listener refuses it. Those two outcomes skip the test;
        // others fail it.
        if (!gate->waitFor(child.pid(), 3s)) {
            // EFAULT is 14 on Linux, so a refused exec shows as 114. A child still running gives
            // -1, which matches neither skip.
            const int ended = child.wait(1s);
            if (ended == ExecFailed + EFAULT) GTEST_SKIP() << "this kernel reads the arguments before it opens the program";
            // A listener asked before this one that refuses the start ends it before it gets here.
            if (const std::string other = VL::Test::otherListenerOf(dir.path(), 0); !other.empty() && ended >= 0) {
                GTEST_SKIP() << "another fanotify listener holds starts from " << dir.path().string() << " (" << other
                             << ") and ended this one first (exit " << ended << ")";
            }
            FAIL() << "the start was never held";
        }
        HeldExecQuery query;
        query.environment = true;
        const HeldExec held = readHeldExec(child.pid(), query);
        gate->allowAll();
        // The kernel refuses the same arguments once it copies them.
        EXPECT_EQ(child.wait(), ExecFailed + EFAULT);
        EXPECT_EQ(held.state, ExecState::InExec);
        ASSERT_TRUE(held.arguments);
        ASSERT_TRUE(held.environment);
        // Both argument cases give these two entries: in one they precede the unfinished string,
        // in the other they fill the two readable slots.
        const std::vector<std::string> cut{"edge", "ok"};
        EXPECT_EQ(*held.arguments, c.edge == Edge::Environment ? std::vector<std::string>{"edge"} : cut);
        // The other cases use execv, which passes on the test program's own environment. Its
        // content varies, so there it only has to be present.
        if (c.edge == Edge::Environment) {
            EXPECT_EQ(*held.environment, cut);
        }
    }
}

// A sleeping process is usually inside a system call too, but not an exec, so it must give
// NotInExec. Unknown is kept for pids that name no process that can be read.
TEST(HeldExec, AProcessOutsideAnExecIsNotInOne)
{
    VL::Test::ChildProcess sleeper({"/bin/sleep", "30"});
    ASSERT_GT(sleeper.pid(), 0);
    const HeldExec running = readHeldExec(sleeper.pid());
    EXPECT_EQ(running.state, ExecState::NotInExec);
    EXPECT_FALSE(running.arguments);

    // Saved first, because stop() sets the child's pid to -1.
    const pid_t gone = sleeper.pid();
    sleeper.stop();
    EXPECT_EQ(readHeldExec(gone).state, ExecState::Unknown);
    EXPECT_EQ(readHeldExec(0).state, ExecState::Unknown);
}
