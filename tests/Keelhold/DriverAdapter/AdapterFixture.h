/*
 * Lets a test work the adapter from both ends: JSON commands make the driver queue events, and the
 * callbacks handed to the adapter record what comes out. A start request travels from the driver
 * through the adapter to Evaluation, which picks a Verdict by process id and answers through the
 * event's own reply. The callbacks run beside the test thread, so the records sit behind mutexes.
 * Set a verdict before the command that triggers its request, and call startAdapter before
 * commands that need a session.
 */
#pragma once
// The driver adapter against the real stand-in driver in scripted mode, with real child
// processes for the process ids the script names, and services played by a small table.
#include "support/LogLines.h"
#include "support/Eventually.h"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Platform/DeviceChannel/ScriptedDriverProcess.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "support/TempDir.h"

// POSIX leaves this declaration to the program; posix_spawn gets it so the child inherits the
// environment.
extern char** environ;

namespace VL::Test {

using namespace std::chrono_literals;

// A child that sleeps until the test ends it.
class Child {
public:
    Child() {
        char sleepPath[] = "/bin/sleep";
        char seconds[] = "60";
        char* argv[] = {sleepPath, seconds, nullptr};
        // posix_spawn returns an error number and may leave the pid unspecified on failure, so -1
        // marks that there is no child.
        if (posix_spawn(&_pid, argv[0], nullptr, nullptr, argv, environ) != 0) _pid = -1;
    }
    ~Child() { end(); }
    // Two owners of one pid would both kill and reap it, and the second could hit a process that
    // reused the number.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return _pid; }
    // After a failed spawn the -1 becomes 18446744073709551615 here, not a small number.
    std::uint64_t id() const { return static_cast<std::uint64_t>(_pid); }
    void end() {
        // kill with -1 would signal every process this one may signal, and 0 its own process
        // group.
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        // Once reaped, the number may be reused; forgetting it makes a second end(), such as the
        // destructor's, do nothing.
        _pid = -1;
    }

private:
    pid_t _pid = -1;
};

// The two driver services as a table: start type, running, installed; calls are recorded.
struct FakeServices {
    struct Service {
        bool installed = true;
        std::uint32_t startType = VL::DriverAdapter::SERVICE_DEMAND_START;
        bool running = true;
        bool startFails = false;
    };
    std::mutex mutex;
    // The empty braces take Service's defaults: installed, demand start and running.
    std::map<std::wstring, Service> services{{L"VlDriver", {}}, {L"VlDriverHelper", {}}};
    std::vector<std::wstring> calls;

    // The functions capture this, so the table must stay in place and outlive every adapter
    // holding them.
    VL::DriverAdapter::DriverServices bind() {
        VL::DriverAdapter::DriverServices s;
        s.queryStartType = [this](const std::wstring& name, std::uint32_t& type) {
            std::lock_guard lock(mutex);
            calls.push_back(L"query " + name);
            // Indexing inserts a missing name with the defaults, so an unknown service counts as
            // installed; only installed = false gives -3.
            const auto& service = services[name];
            if (!service.installed) return -3;
            type = service.startType;
            return 0;
        };
        s.changeStartType = [this](const std::wstring& name, std::uint32_t type) {
            std::lock_guard lock(mutex);
            calls.push_back(L"change " + name + L" " + std::to_wstring(type));
            auto& service = services[name];
            if (!service.installed) return -3;
            service.startType = type;
            return 0;
        };
        // Answers at once from the table, ignoring both numbers and recording no call. Waiting for
        // a state other than running yields false, even for a stopped service.
        s.waitForServiceStatus = [this](std::uint32_t state, const std::wstring& name, int, int) {
            std::lock_guard lock(mutex);
            const auto& service = services[name];
            return service.installed && state == VL::DriverAdapter::SERVICE_RUNNING && service.running;
        };
        s.start = [this](const std::wstring& name, int, int, int) {
            std::lock_guard lock(mutex);
            calls.push_back(L"start " + name);
            auto& service = services[name];
            if (!service.installed || service.startFails) return -13;
            service.running = true;
            return 0;
        };
        s.stopService = [this](const std::wstring& name, int, int) {
            std::lock_guard lock(mutex);
            calls.push_back(L"stop " + name);
            services[name].running = false;
            return 0;
        };
        return s;
    }
    std::vector<std::wstring> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// What the evaluation answers for one process, and what it saw of its requests.
struct Verdict {
    bool block = false;
    std::int32_t trust = -1;
    std::wstring rule;
    std::wstring hash = L"1111111111111111111111111111111111111111";
    int delayMs = 0;  // the evaluation takes this long
};

struct SeenRequest {
    std::uint64_t pid = 0;
    std::uint64_t echo = 0;
    bool newProcess = false;
    std::int32_t inheritedTrust = -1;
    std::wstring inheritedRule;
    std::wstring imagePath;
    bool imageReadable = false;
    bool hasProcessHandle = false;
};

class Evaluation {
public:
    // Replaces an earlier verdict for the pid; a request that has already looked its verdict up
    // keeps the old copy.
    void set(std::uint64_t pid, Verdict verdict) {
        std::lock_guard lock(_mutex);
        _verdicts[pid] = std::move(verdict);
    }
    void operator()(const VL::ProcessProvider::ProcessEvent& e) {
        SeenRequest seen;
        seen.pid = e.processId;
        seen.echo = e.parentProcessId;
        seen.newProcess = e.newProcess;
        seen.inheritedTrust = e.inheritedTrust;
        seen.inheritedRule = e.inheritedRuleUUID;
        seen.imagePath = e.imagePath;
        seen.hasProcessHandle = e.processHandle != nullptr;
        if (e.fileHandle) {
            char head[4] = {};
            e.fileHandle->use([&](int fd) -> std::uint32_t { return ::pread(fd, head, 4, 0) == 4 ? 0u : 1u; });
            // The literal is split because E is a hex digit and would otherwise be read into the
            // \x7f escape. A short read leaves zero bytes, which do not match.
            seen.imageReadable = std::string(head, 4) == "\x7f" "ELF";
        }
        Verdict verdict;
        {
            // The verdict is copied and the lock released before the delay, so a slow evaluation
            // holds up neither other workers nor the test.
            std::lock_guard lock(_mutex);
            _seen.push_back(seen);
            if (auto it = _verdicts.find(e.processId); it != _verdicts.end()) verdict = it->second;
        }
        // Thrown after the request is recorded but before any reply, so it shows in seen() and
        // adds nothing to delivered().
        if (throwFor == e.processId) throw std::runtime_error("evaluation failed");
        if (verdict.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(verdict.delayMs));
        VL::ProcessProvider::ReplyEvent details;
        details.processId = static_cast<std::uint32_t>(e.processId);
        details.extendedTrust = verdict.trust;
        details.extendedRuleUUID = verdict.rule;
        details.executableHash = verdict.hash;
        const bool delivered = e.reply(e, verdict.block, details);
        std::lock_guard lock(_mutex);
        // Results come in order of completion: with delays of 800 and 0 ms, the second request's
        // result is usually first, so indexes need not match seen().
        _delivered.push_back(delivered);
    }
    std::vector<SeenRequest> seen() {
        std::lock_guard lock(_mutex);
        return _seen;
    }
    std::vector<bool> delivered() {
        std::lock_guard lock(_mutex);
        return _delivered;
    }
    // 0 selects no child, since their pids are positive; atomic because workers read it while the
    // test sets it.
    std::atomic<std::uint64_t> throwFor{0};

private:
    std::mutex _mutex;
    std::map<std::uint64_t, Verdict> _verdicts;
    std::vector<SeenRequest> _seen;
    std::vector<bool> _delivered;
};

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the stand-in driver serves root only";
        driver = std::make_unique<ScriptedDriverProcess>();
        ASSERT_TRUE(driver->ready()) << driver->readyLine().dump();
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, and some tests drop the adapter
        // themselves.
        if (adapter) {
            // The wake lets run() return; joining first would hang on a waiting thread, and
            // destroying the adapter first would pull it from under run().
            adapter->shutdownAndWake();
            if (thread.joinable()) thread.join();
            adapter->stop();
            adapter.reset();
        }
    }

    std::unique_ptr<VL::DriverAdapter::DriverAdapter> makeAdapter() {
        return std::make_unique<VL::DriverAdapter::DriverAdapter>(
            [this](const VL::ProcessProvider::ProcessEvent& e) { evaluation(e); },
            [this](const VL::ProcessProvider::FileEvent& e) {
                std::lock_guard lock(fileMutex);
                fileEvents.push_back(e);
            },
            [this](const std::wstring& sid, bool running) {
                std::lock_guard lock(fileMutex);
                userMarks.emplace_back(sid, running);
            },
            services.bind());
    }

    // An initialised adapter with its thread running.
    void startAdapter() {
        adapter = makeAdapter();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(adapter->initialize());
        // Assigning over a joinable thread terminates the program, so join the old one before
        // starting again.
        thread = std::thread([this] { adapter->run(); });
        ASSERT_TRUE(eventually([&] { return adapter->isActive(); }));
    }

    nlohmann::json command(const nlohmann::json& c) {
        auto answer = driver->command(c);
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << c.dump() << " -> " << answer.dump();
        return answer;
    }
    nlohmann::json state() { return driver->command({{"op", "state"}}); }
    // Waits until the driver holds `count` verdicts in all; returns them.
    nlohmann::json waitVerdicts(std::size_t count) {
        // The count covers the driver's whole life: after one verdict, two more requests need 3,
        // and a further hundred need 103.
        auto answer = driver->command({{"op", "wait"}, {"verdicts", count}, {"timeoutMs", 5000}}, 10000);
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
        return answer["verdicts"];
    }
    void create(const Child& child, std::uint64_t parent) {
        command({{"op", "create"}, {"pid", child.id()}, {"parent", parent}});
    }
    void execute(std::uint64_t pid) { command({{"op", "execute"}, {"pid", pid}, {"image", "/bin/true"}}); }
    // A listed parent whose own image was judged with `trust` and `rule`; no user marks since.
    void judgeParent(const Child& parent, std::int32_t trust, const std::wstring& rule) {
        evaluation.set(parent.id(), {false, trust, rule, L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
        create(parent, static_cast<std::uint64_t>(::getpid()));
        execute(parent.id());
        // Works only as the driver's first verdict; with an earlier one the wait would end before
        // the parent is judged.
        waitVerdicts(1);
        std::lock_guard lock(fileMutex);
        userMarks.clear();
    }
    // Waits until the adapter handled everything queued so far (a no-op entry came back).
    void settle() {
        ASSERT_TRUE(eventually([&] {
            // A missing "queued" reads as 1, so an incomplete answer keeps the wait going.
            const auto s = state();
            return s.value("queued", 1) == 0 && adapter->outstandingReplies() == 0;
        }));
        // An empty queue shows that entries were fetched, not that their callbacks have finished;
        // the pause gives those time.
        std::this_thread::sleep_for(20ms);
    }
    std::vector<VL::ProcessProvider::FileEvent> files() {
        std::lock_guard lock(fileMutex);
        return fileEvents;
    }

    PrivateRoot root;
    std::unique_ptr<ScriptedDriverProcess> driver;
    FakeServices services;
    Evaluation evaluation;
    // Guards both fileEvents and userMarks, which the adapter's callbacks fill.
    std::mutex fileMutex;
    std::vector<VL::ProcessProvider::FileEvent> fileEvents;
    std::vector<std::pair<std::wstring, bool>> userMarks;
    // Declared after all that its callbacks use, so it is destroyed before them.
    std::unique_ptr<VL::DriverAdapter::DriverAdapter> adapter;
    std::thread thread;
};

}  // namespace VL::Test
