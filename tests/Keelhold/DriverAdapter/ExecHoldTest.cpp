// Real program starts held by the stand-in driver (fanotify) and answered by handlers on the
// driver adapter's work pool, through the device channel.
#include "support/FanotifyCheck.h"
#include "support/Eventually.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/DriverAdapter/RunningDriver.h"
#include "Keelhold/ProcessProvider/ProcessProvider.h"
#include "Platform/DeviceChannel/ScriptedDriverProcess.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using VL::ProcessProvider::ProcessEvent;

namespace {

// Given to the driver as its deadline and also the base of the handler's sleep and of the time
// limits checked below, so these move together.
constexpr int DeadlineMs = 1500;

using VL::Test::fanotifyUnavailable;

// A handler that answers as told and remembers what it saw of the request.
class Evaluation {
public:
    // None does not mean silence: the handler replies, but only after the driver's deadline has
    // passed.
    enum class Answer { Block, Allow, None };
    std::atomic<Answer> answer{Answer::Allow};
    // Set after construction, because the adapter's constructor already takes the handler. It must
    // be in place before run() delivers the first event, as each call uses it.
    VL::DriverAdapter::DriverAdapter* adapter = nullptr;
    std::atomic<bool> late{false};
    // Starts as true, so only a reply that was really turned down can make it false.
    std::atomic<bool> lateDelivered{true};

    // Everything is looked up and stored before the reply, while the start is still held. Once
    // allowed, the program may run and end at any moment.
    void operator()(const ProcessEvent& e) {
        char head[4] = {};
        if (e.fileHandle) {
            // Reads at offset 0 without moving the descriptor's position. If the read fails, the
            // head does not hold the ELF mark and the test notices.
            e.fileHandle->use([&](int fd) -> std::uint32_t { return ::pread(fd, head, 4, 0) == 4 ? 0u : 1u; });
        }
        const bool listed = adapter->listedProcess(static_cast<std::uint32_t>(e.processId)).has_value();
        {
            std::lock_guard lock(_mutex);
            _listedWhileHeld = listed;
            _imagePath = e.imagePath;
            _deviceLength = e.deviceNameLength;
            _imageHead.assign(head, 4);
        }
        const Answer a = answer.load();
        if (a != Answer::None) {
            e.reply(e, a == Answer::Block, {});
        } else {
            // Too late: the driver has answered at its deadline, so this one is not delivered.
            std::this_thread::sleep_for(std::chrono::milliseconds(DeadlineMs + 300));
            // Stored before `late` is set, so whoever sees `late` as true reads the final result.
            lateDelivered = e.reply(e, false, {});
            late = true;
        }
    }
    std::wstring lastImagePath() {
        std::lock_guard lock(_mutex);
        return _imagePath;
    }
    std::uint16_t lastDeviceLength() {
        std::lock_guard lock(_mutex);
        return _deviceLength;
    }
    std::string lastImageHead() {
        std::lock_guard lock(_mutex);
        return _imageHead;
    }
    bool lastListedWhileHeld() {
        std::lock_guard lock(_mutex);
        return _listedWhileHeld;
    }

private:
    std::mutex _mutex;
    std::wstring _imagePath;
    std::uint16_t _deviceLength = 0;
    std::string _imageHead;
    bool _listedWhileHeld = false;
};

using VL::Test::eventually;

struct RunResult {
    // Stays -1 if the pipe cannot be made, which matches no expected result.
    int execError = -1;   // errno of the failed exec, 0 when the program ran
    int exitCode = -1;
    pid_t pid = -1;
    std::chrono::milliseconds took{};
};

// Starts the program and tells a refused exec from a program that ran and failed. The child sends
// errno through a pipe that a successful exec closes, so the parent reads either a whole int or
// end of file.
RunResult run(const std::string& program) {
    RunResult result;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return result;
    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // Other threads are running at the fork, so until exec the child keeps to calls permitted
        // there and leaves with _exit, without running the parent's exit handlers.
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        // Kept at once, since the write that follows could change errno.
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    // Blocks until the exec is decided. The parent has closed its own write end by now; with it
    // open, end of file would never come after a successful start.
    result.execError = ::read(report[0], &error, sizeof error) == sizeof error ? error : 0;
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    // A program killed by a signal gives -1, so it cannot pass for an exit code of 0.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.pid = child;
    return result;
}

}  // namespace

TEST(ExecHold, HeldStartsFollowTheVerdictsOfThePool) {
    VL::Test::PrivateRoot root;
    const auto watched = root.path() / "watched";
    std::filesystem::create_directory(watched);
    const std::string why = fanotifyUnavailable(watched);
    if (!why.empty()) GTEST_SKIP() << "fanotify exec permission events are not available here (" << why << ")";
    const auto program = watched / "prog";
    std::filesystem::copy_file("/bin/true", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    VL::Test::ScriptedDriverProcess driver({"--watch", watched.string(), "--deadline-ms", std::to_string(DeadlineMs)});
    ASSERT_TRUE(driver.ready()) << driver.readyLine().dump();
    ASSERT_TRUE(driver.readyLine()["fanotify"].get<bool>());
    Evaluation evaluation;
    VL::DriverAdapter::DriverAdapter adapter([&](const ProcessEvent& e) { evaluation(e); }, {}, {},
                                             VL::Test::runningDriverServices());
    evaluation.adapter = &adapter;
    ASSERT_TRUE(adapter.initialize());
    // run() stays in its loop until the driver stops, so it gets a thread of its own.
    std::thread events([&] { adapter.run(); });

    struct Case {
        Evaluation::Answer answer;
        int execError;
        bool waitsForDeadline;
    };
    // The unanswered case comes last: its handler is still asleep when the start returns and would
    // otherwise overlap the next case. It is also why index 2 of the verdicts is the late one.
    const Case cases[] = {
        {Evaluation::Answer::Block, EPERM, false},
        {Evaluation::Answer::Allow, 0, false},
        {Evaluation::Answer::None, 0, true},
    };
    for (const Case& c : cases) {
        evaluation.answer = c.answer;
        const RunResult r = run(program.string());
        const int which = static_cast<int>(c.answer);
        EXPECT_EQ(r.execError, c.execError) << which;
        if (c.execError == 0) {
            EXPECT_EQ(r.exitCode, 0) << which;
        }
        if (c.waitsForDeadline) {
            // The start succeeds without an answer in time, so the duration shows that the
            // deadline released it. 100 ms of slack allows for timer differences.
            EXPECT_GE(r.took.count(), DeadlineMs - 100) << which;
        } else {
            EXPECT_LT(r.took.count(), DeadlineMs) << which;
        }
        // The handler sees a device path: /tmp/watched/prog would become
        // \Device\HarddiskVolume1\tmp\watched\prog, with 46 bytes of device name.
        std::wstring nt = L"\\Device\\HarddiskVolume1" + program.wstring();
        for (auto& ch : nt) {
            if (ch == L'/') ch = L'\\';
        }
        EXPECT_EQ(evaluation.lastImagePath(), nt) << which;
        EXPECT_EQ(evaluation.lastDeviceLength(), 46) << which;
        // The literal is split because E is a hex digit and would be read as part of the \x
        // escape.
        EXPECT_EQ(evaluation.lastImageHead(), "\x7f" "ELF") << which;

        // The new process was announced before its start, and its end after.
        EXPECT_TRUE(evaluation.lastListedWhileHeld()) << which;
        // The end of the process is reported separately from waitpid returning here, so the entry
        // may linger for a moment.
        EXPECT_TRUE(eventually([&] { return !adapter.listedProcess(static_cast<std::uint32_t>(r.pid)); })) << which;
    }
    // The handler wakes about 300 ms after the deadline, later than the start returned, so its
    // result has to be awaited.
    ASSERT_TRUE(eventually([&] { return evaluation.late.load(); }));
    EXPECT_FALSE(evaluation.lateDelivered.load());
    const auto verdicts = driver.command({{"op", "verdicts"}});
    ASSERT_EQ(verdicts["verdicts"].size(), 3u) << verdicts.dump();
    EXPECT_FALSE(verdicts["verdicts"][2]["matched"].get<bool>()) << verdicts.dump();
    EXPECT_EQ(verdicts["expired"].size(), 1u) << verdicts.dump();
    // Has to come before the join: it ends run(), which the thread would otherwise never leave.
    adapter.stopDriver();
    events.join();
    adapter.stop();
}
