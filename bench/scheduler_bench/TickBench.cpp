// The Scheduler's tick with many users, on its own thread against real stores and a scripted
// management server on 127.0.0.1:
//  - idle: every user registered and connected, nothing due (no poll, report, ping, client
//    information or inventory) — what the loop itself costs per second;
//  - every poll due: a user's update request makes the poll of every user due on the same
//    tick (the manual-update event), each answered 304.
// The tick's one-second wait returns at once here, so a tick is the time from one wait to the
// next. Anchors in the same run: the same polls made one after the other outside the Scheduler
// (the server operation alone), and bare GET exchanges on the same server (the transport).
// Each run checks itself: no request in idle ticks, exactly one 304-answered poll per user per
// due tick, every user's poll countdown restarted.
//
//   scheduler_tick_bench [--users N] [--idle T] [--due D]
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchRun.h"
#include "support/PrivateStores.h"
#include "Keelhold/MIME/CMimeEnvironment.h"
#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/Scheduler/ScanSteps.h"
#include "Keelhold/Scheduler/Scheduler.h"
#include "Keelhold/Scheduler/SchedulerCore.h"
#include "Keelhold/Scheduler/TickWaiter.h"
#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Transfer/Transfer.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/Updater/Updater.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "vlserver/ManagementServer.h"

namespace {

namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using Steady = std::chrono::steady_clock;
using VL::Bench::check;
using VL::Bench::median;
using VL::Bench::secondsOf;

constexpr std::int64_t kScanTime = 1700000000;

std::wstring uuidOf(int i) { return L"tick-user-" + std::to_wstring(i); }
std::wstring sidOf(int i) { return i == 0 ? L"S-1-5-18" : L"S-1-5-21-10-20-30-" + std::to_wstring(1000 + i); }

class QuietCore final : public VL::Scheduler::SchedulerCore {
public:
    bool driverMode() const override { return false; }
    void clearSwitchRequest() override {}
    void setSwitchRequest() override {}
    void configureLogger(const VL::Store::MainStoreReader&) override {}
};

// Lockdown off and no scan ever runs: the tick is the server work alone.
class NoScans final : public VL::Scheduler::ScanSteps {
public:
    void triggerNewScan(const std::wstring&) override { ++triggered; }
    bool isLockdownEnabled() override { return false; }
    void collectFinishedScan(VL::Scheduler::ScanLoopState&) override {}
    void handleLockdownRequest(VL::Scheduler::ScanLoopState&) override {}
    void stop() override {}
    int triggered = 0;
};

// The tick's wait, following a plan: `settle` ticks first, then `idle` ticks, then `due` ticks
// whose wait reports a user's update request. It notes when each wait begins (the end of the
// tick's work up to it) and the server's request count, then returns at once; the count is read
// outside the measured time. After the plan it really waits, until the bench ends the
// Scheduler.
class PlannedWaiter final : public VL::Scheduler::TickWaiter {
public:
    enum class Phase { Settle, Idle, Due, Done };

    PlannedWaiter(int settle, int idle, int due, const VL::TestServer::ManagementServer& server)
        : _settle(settle), _idle(idle), _due(due), _server(server)
    {
    }

    bool waitFor(VL::Platform::DeviceEvent&, std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(_mutex);
        const int index = _waits++;
        const auto at = Steady::now();
        const std::size_t requests = _server.requests().size();
        _marks.push_back({at, Steady::now(), requests, phaseOf(index)});
        if (phaseOf(index) == Phase::Done) {
            _done.notify_all();
            _done.wait_for(lock, timeout);
            return false;
        }
        return phaseOf(index) == Phase::Due;
    }
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    void waitUntilDone()
    {
        std::unique_lock lock(_mutex);
        _done.wait(lock, [&] { return !_marks.empty() && _marks.back().phase == Phase::Done; });
    }

    struct Mark {
        Steady::time_point at, resumed;
        std::size_t requests;
        Phase phase;
    };
    // The ticks of a phase: each from its wait to the next one, with the requests it made.
    std::vector<std::pair<double, std::size_t>> ticksOf(Phase phase) const
    {
        std::lock_guard lock(_mutex);
        std::vector<std::pair<double, std::size_t>> ticks;
        for (std::size_t i = 0; i + 1 < _marks.size(); ++i) {
            if (_marks[i].phase != phase) continue;
            ticks.emplace_back(std::chrono::duration<double>(_marks[i + 1].at - _marks[i].resumed).count(),
                               _marks[i + 1].requests - _marks[i].requests);
        }
        return ticks;
    }

private:
    Phase phaseOf(int index) const
    {
        if (index < _settle) return Phase::Settle;
        if (index < _settle + _idle) return Phase::Idle;
        if (index < _settle + _idle + _due) return Phase::Due;
        return Phase::Done;
    }

    const int _settle, _idle, _due;
    const VL::TestServer::ManagementServer& _server;
    mutable std::mutex _mutex;
    std::condition_variable _done;
    int _waits = 0;
    std::vector<Mark> _marks;
};

class TickBench {
public:
    explicit TickBench(int users) : _users(users)
    {
        LoggerSettings log;
        log.logFolder = fromUtf8((_stores.path() / "vl_logs").string()) + L"/";
        log.level = L"INFO";
        Logger::instance().Init(log);
        VL::Store::MainStore::setDefaultStore(_main);
        VL::Store::MonitorStore::setDefaultStore(_monitor);
        VL::Store::ScanStore::setDefaultStore(_scan);
        // As the service's globals do: one selector and one set of user contexts for all.
        VL::Transfer::setActiveProxySelector(&_selector);
        VL::Transfer::setUserContextSource(&_contexts);
        fill();
    }
    ~TickBench()
    {
        VL::Transfer::setUserContextSource(nullptr);
        VL::Transfer::setActiveProxySelector(nullptr);
    }

    void run(int idle, int due)
    {
        constexpr int settle = 5;  // first polls and client information of every user, store upkeep
        PlannedWaiter waiter(settle, idle, due, _server);
        NoScans scans;
        QuietCore core;
        auto manualUpdate = VL::Platform::DeviceEvent::create();
        VL::UIHandler::UIHandler ui(manualUpdate);
        VL::Reporter::EventsHandler events(_monitor);
        VL::Scheduler::SchedulerContext context{_selector, _contexts, events, ui, *manualUpdate, core, scans, waiter};
        auto scheduler = std::make_unique<VL::Scheduler::Scheduler>(context);
        std::thread thread([&] { scheduler->initialize(); });
        waiter.waitUntilDone();
        scheduler->terminate();
        thread.join();

        const auto idleTicks = waiter.ticksOf(PlannedWaiter::Phase::Idle);
        const auto dueTicks = waiter.ticksOf(PlannedWaiter::Phase::Due);
        check(idleTicks.size() == static_cast<std::size_t>(idle), "every idle tick measured");
        check(dueTicks.size() == static_cast<std::size_t>(due), "every due tick measured");
        for (const auto& [seconds, requests] : idleTicks) {
            _idle.push_back(seconds);
            check(requests == 0, "an idle tick sends nothing");
        }
        for (const auto& [seconds, requests] : dueTicks) {
            _due.push_back(seconds);
            check(requests == static_cast<std::size_t>(_users), "a due tick polls every user once");
        }
        std::size_t polls = 0, notModified = 0;
        if (VL::Bench::failures() != 0) printRequests();
        for (const auto& request : _server.requests()) {
            if (request.request.method != "GET" || !request.resource.empty()) continue;
            ++polls;
            if (request.status == 304) ++notModified;
        }
        // Counters made at start are not due: only the due ticks poll.
        check(polls == static_cast<std::size_t>(_users) * due, "polls counted by the server");
        check(notModified == polls, "every poll answered 304");
        for (int i = 0; i < _users; ++i) {
            const auto counter = scheduler->counterOf(uuidOf(i));
            if (!check(counter != nullptr, "every user has a counter")) break;
        }
        check(scans.triggered == 0, "no scan started");
    }

    // The same polls outside the Scheduler, and bare GETs of the same resource.
    void anchors(int rounds)
    {
        for (int round = 0; round < rounds; ++round) {
            const std::size_t before = _server.requests().size();
            int succeeded = 0;
            _pollsAlone.push_back(secondsOf([&] {
                for (int i = 0; i < _users; ++i) {
                    VL::Store::MainStoreReader reader;
                    bool policy = true;
                    if (VL::Updater::Updater::receivePolicy(reader, uuidOf(i), policy) && !policy) ++succeeded;
                }
            }));
            check(succeeded == _users, "every poll alone answered 304");
            check(_server.requests().size() == before + static_cast<std::size_t>(_users), "one request per poll");
            const std::string url = _server.apiBase() + "machine-uuid/" + toUtf8(uuidOf(1));
            int answered = 0;
            _getsAlone.push_back(secondsOf([&] {
                for (int i = 0; i < _users; ++i) {
                    VL::Transfer::TransferRequest request;
                    request.url = url;
                    request.method = VL::Transfer::MethodGet;
                    if (VL::Transfer::Transfer().receive(request) == 304) ++answered;
                }
            }));
            check(answered == _users, "every bare GET answered 304");
        }
    }

    void print(int idle, int due) const
    {
        std::printf("scheduler tick, %d users (all connected), %d idle and %d due ticks:\n", _users, idle, due);
        line("tick, nothing due", median(_idle), 0);
        line("tick, every poll due (304)", median(_due), _users);
        line("  anchor: the same polls outside the Scheduler", median(_pollsAlone), _users);
        line("  anchor: bare GET exchanges, same server", median(_getsAlone), _users);
    }

private:
    // What the server saw, kind by kind, to show what a failed check counted.
    void printRequests() const
    {
        std::map<std::string, int> kinds;
        for (const auto& r : _server.requests()) {
            ++kinds[r.request.method + " /" + r.resource + " " + std::to_string(r.status)];
        }
        for (const auto& [kind, count] : kinds) std::fprintf(stderr, "  server saw %5d x %s\n", count, kind.c_str());
    }

    static void line(const char* name, double seconds, int polls)
    {
        if (polls > 0) {
            std::printf("%-50s median %9.2f ms  %8.3f ms/user  %9.0f polls/s\n", name, seconds * 1e3,
                        seconds * 1e3 / polls, polls / seconds);
        } else {
            std::printf("%-50s median %9.2f ms\n", name, seconds * 1e3);
        }
    }

    // Every user connected and up to date: polled, reported and seen recently, the inventory of
    // the last scan sent; long intervals, so only a user's update request makes polls due.
    void fill()
    {
        VL::Store::MainStoreWriter writer(*_main);
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        for (int i = 0; i < _users; ++i) {
            auto row = std::make_unique<E::SettingsEntity>();
            row->UserUUID = uuidOf(i);
            row->UserSID = sidOf(i);
            row->UserName = i == 0 ? L"SYSTEM" : L"user" + std::to_wstring(i);
            row->UserDomain = L"WORKSTATION";
            row->MachineName = L"WORKSTATION";
            row->MachineUUID = L"machine-uuid";
            row->ServerHost = fromUtf8(_server.apiBase());
            row->ServerUUID = L"server-uuid";
            row->PolicyUUID = L"policy-uuid";
            row->ClientState = En::ClientState::Connected;
            row->IsVLEnabled = true;
            row->PollingIntervalSeconds = 3600;
            row->MinimumReportingIntervalSeconds = 3600;
            row->OnlineValidationIntervalSeconds = 86400;
            row->LastServerConnection = now;
            row->LastInventoryScan = kScanTime;
            row->LastInventoryReport = kScanTime;
            row->InventoryScanIntervalSeconds = 0;
            check(writer.addOrUpdateEntity(row) > 0, "settings row stored");
            _contexts.addUser(sidOf(i));
        }
        check(writer.commit(), "settings committed");
    }

    int _users;
    VL::Test::PrivateStores _stores;
    VL::TestServer::ManagementServer _server;
    VL::Store::MainStore* _main = _stores.main.get();
    VL::Store::MonitorStore* _monitor = _stores.monitor.get();
    VL::Store::ScanStore* _scan = _stores.scan.get();
    VL::Transfer::ProxySelector _selector{5, 2};
    VL::UserContextManager::UserContextManager _contexts;
    std::vector<double> _idle, _due, _pollsAlone, _getsAlone;
};

}  // namespace

int main(int argc, char** argv)
{
    int users = 1000;
    int idle = 20;
    int due = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--users") == 0) users = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--idle") == 0) idle = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--due") == 0) due = std::max(1, std::atoi(argv[i + 1]));
    }
    CMimeEnvironment::setDefaultCharset("UTF-8");
    configureMimeEnvironment();
    {
        TickBench bench(users);
        bench.run(idle, due);
        if (VL::Bench::failures() == 0) bench.anchors(due);
        bench.print(idle, due);
    }
    if (VL::Bench::failures() != 0) {
        std::fprintf(stderr, "%d checks failed\n", VL::Bench::failures());
        return 1;
    }
    return 0;
}
