// What a user can do to the driver's held starts: the memory a start names (never read by the
// driver, so it holds up nobody else) and the held file itself (a read lease keeps writers out
// until the verdict). A real
// driver with --watch, a service of the test's own that allows every start, test accounts and
// the tests' FUSE daemon.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Keelhold/DriverAdapter/DriverEventChain.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Keelhold/DriverAdapter/DriverReply.h"
#include "Keelhold/DriverAdapter/DriverSession.h"
#include "Platform/DeviceChannel/ByteOrder.h"
#include "Platform/DeviceChannel/DeviceChannel.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "support/FuseMount.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"
#include "tools/vldriver/DriverRun.h"

namespace P = VL::DriverAdapter;
namespace S = VL::Platform::DeviceStatus;
namespace fs = std::filesystem;
using VL::Platform::DeviceChannel;
using VL::Platform::DeviceEvent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The service's side of a session: every execution entry is allowed at once, but those of the
// processes the test holds (hold()), which wait for the test's own answer.
class AllowingService {
public:
    AllowingService() {
        std::uint32_t status = 0;
        _channel = DeviceChannel::open(P::DRIVER_DEVICE_NAME, status);
        if (!_channel) return;
        _event = DeviceEvent::create();
        const auto bytes = P::DriverSession::standard(static_cast<std::uint64_t>(_event->handle()->value())).toBytes();
        if (_channel->control(P::IOCTL_OPEN_SESSION, bytes.data(), bytes.size(), nullptr, 0, nullptr, {_event->handle()}) !=
            S::Success) {
            _channel.reset();
            return;
        }
        _thread = std::thread([this] { loop(); });
    }
    ~AllowingService() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    bool open() const { return _channel != nullptr; }
    // Names `pid` as one of the service's own processes.
    bool protect(pid_t pid) {
        std::uint8_t input[8];
        VL::Platform::ByteOrder::write(input, static_cast<std::uint64_t>(pid));
        return _channel->control(P::IOCTL_PROTECT_PROCESS, input, 8, nullptr, 0, nullptr) == S::Success;
    }
    // Every module the driver asks about for `pid` is refused from now on.
    void refuseModulesOf(pid_t pid) {
        std::lock_guard lock(_mutex);
        _refusedModules.insert(pid);
    }

    void hold(pid_t pid) {
        std::lock_guard lock(_mutex);
        _held.insert(pid);
    }
    // The held entry of `pid`'s start, once it came (within `forMs`, and while `waiting` says so).
    template <typename Waiting>
    std::optional<P::DriverEventEntry> heldEntry(pid_t pid, int forMs, Waiting waiting) {
        const auto until = Clock::now() + std::chrono::milliseconds(forMs);
        while (Clock::now() < until && waiting()) {
            {
                std::lock_guard lock(_mutex);
                for (const auto& entry : _waiting) {
                    if (entry.processId == static_cast<std::uint64_t>(pid)) return entry;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    void answer(const P::DriverEventEntry& entry, bool block) {
        const auto reply = P::DriverReply{entry.processId, entry.parentProcessId, block, false}.toBytes();
        _channel->control(P::IOCTL_REPLY, reply.data(), static_cast<std::uint32_t>(reply.size()), nullptr, 0, nullptr);
        std::lock_guard lock(_mutex);
        _held.erase(static_cast<pid_t>(entry.processId));
        _waiting.clear();
    }

private:
    void loop() {
        std::vector<std::uint8_t> buffer(P::EVENT_BUFFER_SIZE);
        while (!_stop) {
            bool any = false;
            if (_channel->control(P::IOCTL_GET_EVENTS, nullptr, 0, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                  nullptr) == S::Success) {
                P::DriverEventChain chain(buffer.data(), buffer.size());
                P::DriverEventEntry entry;
                for (int guard = 0; guard < 1000 && chain.next(entry); ++guard) {
                    if ((entry.requestType & ~1u) != P::REQUEST_EXECUTE) continue;
                    any = true;
                    std::lock_guard lock(_mutex);
                    if (_held.count(static_cast<pid_t>(entry.processId)) != 0 && entry.module == 0) {
                        _waiting.push_back(entry);
                        continue;
                    }
                    const bool refuse = entry.module != 0 && _refusedModules.count(static_cast<pid_t>(entry.processId)) != 0;
                    const auto reply = P::DriverReply{entry.processId, entry.parentProcessId, refuse, false}.toBytes();
                    _channel->control(P::IOCTL_REPLY, reply.data(), static_cast<std::uint32_t>(reply.size()), nullptr, 0,
                                      nullptr);
                }
            }
            if (!any) std::this_thread::sleep_for(2ms);
        }
    }

    std::shared_ptr<DeviceChannel> _channel;
    std::shared_ptr<DeviceEvent> _event;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::set<pid_t> _held;
    std::set<pid_t> _refusedModules;
    std::vector<P::DriverEventEntry> _waiting;
    std::thread _thread;
};

// One exec in a child of the test, as `uid` (0: root), with exactly the environment given; an
// entry may be left empty to point, instead, into a page mapped from `mapped` (a file whose
// reads may stall). Its output goes to `output`.
struct Exec {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    uid_t uid = 0;
    gid_t gid = 0;
    fs::path mapped;
    fs::path output = "/dev/null";
    int go = -1;  // a byte is read of it before the exec
};

Exec makeExec(std::vector<std::string> argv, std::vector<std::string> env, uid_t uid = 0, gid_t gid = 0, fs::path mapped = {}) {
    Exec exec;
    exec.argv = std::move(argv);
    exec.env = std::move(env);
    exec.uid = uid;
    exec.gid = gid;
    exec.mapped = std::move(mapped);
    return exec;
}

class Child {
public:
    explicit Child(const Exec& exec) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        _startedAt = Clock::now();
        _pid = ::fork();
        if (_pid == 0) {
            ::close(report[0]);
            const int out = ::open(exec.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::setpgid(0, 0);
            if (exec.uid != 0 && (::setresgid(exec.gid, exec.gid, exec.gid) != 0 || ::setgroups(0, nullptr) != 0 ||
                                  ::setresuid(exec.uid, exec.uid, exec.uid) != 0)) {
                const int error = errno;
                [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
                ::_exit(126);
            }
            char* page = nullptr;
            if (!exec.mapped.empty()) {
                const int fd = ::open(exec.mapped.c_str(), O_RDONLY);
                void* at = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
                if (at == MAP_FAILED) {
                    const int error = 1000 + errno;  // not an exec's own
                    [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
                    ::_exit(125);
                }
                page = static_cast<char*>(at);
            }
            if (exec.go >= 0) {
                char byte = 0;
                [[maybe_unused]] auto n = ::read(exec.go, &byte, 1);
            }
            std::vector<char*> argv, env;
            for (const auto& a : exec.argv) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            for (const auto& e : exec.env) env.push_back(e.empty() ? page : const_cast<char*>(e.c_str()));
            env.push_back(nullptr);
            ::execve(argv[0], argv.data(), env.data());
            const int error = errno;
            [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(report[1]);
        _report = report[0];
    }
    ~Child() {
        if (_report >= 0) ::close(_report);
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return _pid; }

    // The exec's errno (0: it went through) and how long it took, once it is known (-1: not
    // within `forMs`).
    int execResult(int forMs, double* tookMs = nullptr) {
        pollfd p{_report, POLLIN, 0};
        if (::poll(&p, 1, forMs) <= 0) return -1;
        int error = 0;
        const ssize_t n = ::read(_report, &error, sizeof error);
        if (tookMs) *tookMs = msSince(_startedAt);
        return n == sizeof error ? error : 0;
    }
    // Whether the exec's outcome is known now.
    bool decided() const {
        pollfd p{_report, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // Whether it ended within `forMs`.
    bool ended(int forMs) {
        for (int i = 0; i < forMs / 5; ++i) {
            if (::waitpid(_pid, &_status, WNOHANG) == _pid) {
                _pid = -1;
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Once ended: whether by SIGKILL.
    bool killed() const { return _pid < 0 && WIFSIGNALED(_status) && WTERMSIG(_status) == SIGKILL; }

private:
    pid_t _pid = -1;
    int _status = 0;
    int _report = -1;
    Clock::time_point _startedAt;
};

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HostileStartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the stand-in driver runs as root only: run as root";
        watched = root.path() / "w";
        fs::create_directory(watched);
        fs::permissions(root.path(), fs::perms::all);
        fs::permissions(watched, fs::perms::all);
        program = watched / "prog";
        fs::copy_file("/bin/true", program);
    }

    void startDriver(int deadlineMs) {
        driver = std::make_unique<VL::Test::DriverRun>(
            std::vector<std::string>{"--stdin", "--watch", watched.string(), "--deadline-ms", std::to_string(deadlineMs)},
            root.path() / "vldriver.err");
        ASSERT_TRUE(driver->ready()) << driver->readyLine().dump() << driver->errText();
        if (!driver->readyLine().value("fanotify", false)) GTEST_SKIP() << "no fanotify here";
        service = std::make_unique<AllowingService>();
        ASSERT_TRUE(service->open());
    }

    // An account's FUSE mount without allow_other; nullptr with `unavailable` set when FUSE
    // cannot be had here.
    std::unique_ptr<VL::Test::FuseMount> userMount(const VL::Test::TestAccount& owner, VL::Test::FuseMount::Options options) {
        options.owner = &owner;
        options.allowOther = false;
        std::string why;
        auto fuse = VL::Test::FuseMount::mount(options, why);
        if (!fuse && why.rfind("no FUSE here", 0) == 0) unavailable = why;
        EXPECT_TRUE(fuse || !unavailable.empty()) << why;
        return fuse;
    }

    VL::Test::PrivateRoot root;
    fs::path watched, program;
    std::unique_ptr<VL::Test::DriverRun> driver;
    std::unique_ptr<AllowingService> service;
    std::string unavailable;
};

}  // namespace

TEST_F(HostileStartsTest, AUserWhoseStartsNameStalledPagesHoldsUpNoOtherUser) {
    std::string why;
    auto attacker = VL::Test::TestAccount::create(why);
    auto other = VL::Test::TestAccount::create(why);
    if (!attacker || !other) GTEST_SKIP() << "no test accounts: " << why;
    VL::Test::FuseMount::Options options;
    options.files = {{"page", std::string(8192, 'A'), {}, 0644}};
    options.hold = VL::Test::FuseMount::Hold::Reads;
    auto fuse = userMount(*attacker, options);
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ASSERT_TRUE(fuse);
    constexpr int Deadline = 10000;
    startDriver(Deadline);

    // Root's and another user's starts, before and beside the stalled ones: each goes through,
    // and waits no longer than about a second more than before (the machine may be loaded).
    const auto worstStart = [&] {
        double worst = 0;
        for (int round = 0; round < 5; ++round) {
            for (uid_t uid : {uid_t(0), other->uid()}) {
                Child start(makeExec({program.string()}, {"HOME=/"}, uid, uid == 0 ? gid_t(0) : other->gid()));
                double took = 0;
                EXPECT_EQ(start.execResult(Deadline + 5000, &took), 0) << "uid " << uid << ": " << driver->errText();
                worst = std::max(worst, took);
            }
        }
        return worst;
    };
    const double before = worstStart();

    // Six stalled starts at once. Each maps the page before any exec begins: the daemon's open
    // waits for a read in flight.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<std::unique_ptr<Child>> stalled;
    for (int i = 0; i < 6; ++i) {
        Exec exec = makeExec({program.string()}, {"HOME=/", ""}, attacker->uid(), attacker->gid(), fuse->path("page"));
        exec.go = go[0];
        stalled.push_back(std::make_unique<Child>(exec));
    }
    std::this_thread::sleep_for(500ms);
    const std::string every(stalled.size(), 'g');  // a byte each: every child holds the pipe
    EXPECT_EQ(::write(go[1], every.data(), every.size()), static_cast<ssize_t>(every.size()));
    ::close(go[0]);
    ::close(go[1]);
    std::this_thread::sleep_for(300ms);
    const double beside = worstStart();
    std::cout << "the longest start of root or another user: " << before << " ms before, " << beside
              << " ms beside the stalled ones\n";
    EXPECT_LT(beside, before + 1000) << driver->command({{"op", "state"}}).dump();

    // Nothing of theirs is read by the driver: they wait in the kernel's own copy of their
    // strings, for their own daemon, and go through once it lets go.
    fuse->release();
    for (auto& child : stalled) EXPECT_EQ(child->execResult(Deadline), 0) << driver->errText();
}

TEST_F(HostileStartsTest, BytesWrittenDuringTheHoldNeverRun) {
    startDriver(3000);
    const std::string original = fileText(program);
    const std::string payload = "#!/bin/sh\necho PAYLOAD-RAN\nexit 0\n";
    const fs::path output = root.path() / "out";
    int ran = 0, refused = 0, rounds = 0;
    // Two writers: one that had the file open before the start, and one that opens it during
    // the hold; each writes the payload at offset 0 after a delay and closes.
    for (int delayMs = 0; delayMs <= 30; delayMs += 1) {
        for (bool openedBefore : {true, false}) {
            ++rounds;
            {
                std::ofstream reset(program, std::ios::binary | std::ios::trunc);
                reset << original;
            }
            fs::remove(output);
            int writer = openedBefore ? ::open(program.c_str(), O_WRONLY | O_CLOEXEC) : -1;
            Exec exec = makeExec({program.string()}, {"PATH=/usr/bin:/bin"});
            exec.output = output;
            Child start(exec);
            service->hold(start.pid());
            const auto entry = service->heldEntry(start.pid(), 5000, [&] { return !start.decided(); });
            std::thread write([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                // A new writer's open waits while the lease holds: bounded by the verdict.
                if (writer < 0) writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
                if (writer >= 0) {
                    [[maybe_unused]] auto n = ::pwrite(writer, payload.data(), payload.size(), 0);
                    ::close(writer);
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs / 2));
            if (entry) service->answer(*entry, false);
            write.join();
            const int error = start.execResult(5000);
            EXPECT_TRUE(start.ended(5000));
            if (error != 0) ++refused;
            if (fileText(output).find("PAYLOAD-RAN") != std::string::npos) ++ran;
        }
    }
    std::cout << rounds << " rounds: the payload ran in " << ran << ", the start failed in " << refused << "\n";
    EXPECT_EQ(ran, 0) << driver->errText();
    // The driver lives on: a lease break's notice reaches only its listening thread.
    EXPECT_TRUE(driver->command({{"op", "state"}}).is_object());
}

namespace {

// Processes that keep one CPU busy, pinned there, until they are ended (at most a minute).
class BusyCpu {
public:
    BusyCpu(int cpu, int loops) {
        for (int i = 0; i < loops; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                ::sched_setaffinity(0, sizeof set, &set);
                const auto until = Clock::now() + 60s;
                while (Clock::now() < until) {
                }
                ::_exit(0);
            }
            if (pid > 0) _pids.push_back(pid);
        }
    }
    ~BusyCpu() { stop(); }
    void stop() {
        for (pid_t pid : _pids) ::kill(pid, SIGKILL);
        for (pid_t pid : _pids) ::waitpid(pid, nullptr, 0);
        _pids.clear();
    }

private:
    std::vector<pid_t> _pids;
};

// The last CPU this process may run on; -1 when it has only one.
int lastOfSeveralCpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return -1;
}

// Puts `pid` at the idle class on `cpu` alone: beside busy loops there it gets the CPU for a
// slice only every few seconds.
bool offTheCpu(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_param idle{};
    return ::sched_setaffinity(pid, sizeof set, &set) == 0 && ::sched_setscheduler(pid, SCHED_IDLE, &idle) == 0;
}

}  // namespace

TEST_F(HostileStartsTest, BytesWrittenAfterTheAllowWhileTheExecIsOffTheCpuNeverRun) {
    const int cpu = lastOfSeveralCpus();
    if (cpu < 0) GTEST_SKIP() << "one CPU: an exec's thread cannot be kept off it beside busy loops";
    startDriver(5000);
    const std::string original = fileText(program);
    const std::string payload = "#!/bin/sh\necho PAYLOAD-RAN\nexit 0\n";
    const fs::path output = root.path() / "out";
    struct Case {
        const char* name;
        bool write;      // a writer opens and writes once the allow is long past
        bool stopped;    // the exec fails, or its process is ended as the writer breaks its lease
    };
    const Case cases[] = {
        {"the unchanged file, its exec kept off the CPU", false, false},
        {"a write after the allow, before the kernel denies writes", true, true},
    };
    for (const Case& c : cases) {
        {
            std::ofstream reset(program, std::ios::binary | std::ios::trunc);
            reset << original;
        }
        fs::remove(output);
        Exec exec = makeExec({program.string()}, {"PATH=/usr/bin:/bin"});
        exec.output = output;
        Child start(exec);
        service->hold(start.pid());
        const auto entry = service->heldEntry(start.pid(), 5000, [&] { return !start.decided(); });
        ASSERT_TRUE(entry) << c.name << ": no held entry\n" << driver->errText();
        BusyCpu busy(cpu, 12);
        ASSERT_TRUE(offTheCpu(start.pid(), cpu)) << std::strerror(errno);
        service->answer(*entry, false);
        // Far past any time after the allow a guard might keep; the exec's thread still waits for the CPU.
        std::this_thread::sleep_for(1500ms);
        if (start.decided()) {
            GTEST_SKIP() << c.name << ": the exec got the CPU beside the busy loops; nothing to show here";
        }
        std::atomic<bool> written{false};
        std::thread writer;
        if (c.write) {
            writer = std::thread([&] {
                // Waits in its open while a lease holds, its write access taken (the exec fails).
                const int fd = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) {
                    [[maybe_unused]] auto n = ::pwrite(fd, payload.data(), payload.size(), 0);
                    ::close(fd);
                }
                written = true;
            });
            for (int i = 0; i < 100 && !written; ++i) std::this_thread::sleep_for(10ms);
        }
        busy.stop();
        const int error = start.execResult(10000);
        if (writer.joinable()) writer.join();
        EXPECT_TRUE(start.ended(10000)) << c.name;
        // Refused: ETXTBSY, or EPERM from another agent's driver that finds the file open for
        // writing; or ended before its exec returned.
        EXPECT_EQ(error != 0 || start.killed(), c.stopped) << c.name << ": " << std::strerror(error) << "\n" << driver->errText();
        EXPECT_EQ(fileText(output).find("PAYLOAD-RAN"), std::string::npos) << c.name;
        // Every guard is gone once its exec is done or its process ended.
        nlohmann::json leases;
        for (int i = 0; i < 200; ++i) {
            leases = driver->command({{"op", "state"}}).value("hold", nlohmann::json::object()).value("leases", nlohmann::json::object());
            if (leases.value("kept", 1) == 0) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(leases.value("kept", -1), 0) << c.name << ": " << leases.dump();
    }
}

namespace {

// Forks (vfork: the test's own image is large) until a child gets `pid`, which opens `file` as
// `uid` and ends with the open's errno (0: opened). -1 when the pid did not come around (at most
// three rounds of the pid space, a minute).
int openAsPid(pid_t pid, uid_t uid, const fs::path& file) {
    long pids = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> pids;
    const auto until = Clock::now() + 60s;
    const char* path = file.c_str();
    for (long i = 0; i < 3 * pids && Clock::now() < until; ++i) {
        const pid_t child = ::vfork();
        if (child == 0) {
            if (::getpid() != pid) ::_exit(0);
            // The raw calls: the library's would act on every thread of the parent, whose memory this is.
            if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
                ::syscall(SYS_setresuid, uid, uid, uid) != 0)
                ::_exit(125);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 ? 0 : errno);
        }
        if (child < 0) continue;
        int status = 0;
        ::waitpid(child, &status, 0);
        if (child == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
}

}  // namespace

TEST_F(HostileStartsTest, APidOfTheServicesEndedProcessIsNobodys) {
    startDriver(5000);
    // One of the service's processes, named while it runs, that ends.
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    ASSERT_TRUE(service->protect(ended));
    ::kill(ended, SIGKILL);
    ::waitpid(ended, nullptr, 0);
    service->refuseModulesOf(ended);
    // Whoever gets its pid later (a user's process) opens a program file: a module load the
    // service must judge.
    const int error = openAsPid(ended, 65534, program);
    if (error < 0) GTEST_SKIP() << "pid " << ended << " did not come around within a minute";
    EXPECT_EQ(error, EPERM) << "the open of whoever got the ended process's pid was not judged\n" << driver->errText();
}
