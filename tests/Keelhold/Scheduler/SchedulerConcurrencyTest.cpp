// The Scheduler's threads against each other: terminate() from the Core's thread while the
// Scheduler thread waits on a slow server or a scan runs, a job that throws (nothing may be left
// running, and the next Scheduler must work with the same proxy selector), and the one-file query
// of the evaluation workers beside the Scheduler's polls. Built for the thread sanitizer too.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../Transfer/Proxy/ProxyWorld.h"
#include "Keelhold/Updater/Updater.h"
#include "Platform/Text/Utf.h"
#include "SchedulerFixture.h"
#include "support/Eventually.h"
#include "support/LogLines.h"
#include "vlserver/PolicyReply.h"

namespace {

using namespace std::chrono_literals;
namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using VL::Test::eventually;
using VL::Test::LogLines;
using VL::Test::ProxyProgram;

const std::string kPolicy = "policy-uuid";

// A scan stand-in with a thread of its own that runs until stop(), as the inventory task's does;
// the lockdown step can be made to throw.
class ThreadedScan final : public VL::Scheduler::ScanSteps {
public:
    ~ThreadedScan() override { stop(); }

    void triggerNewScan(const std::wstring&) override
    {
        std::lock_guard lock(_mutex);
        if (_stopped || _thread.joinable()) return;
        _thread = std::thread([this] {
            _running = true;
            while (!_stop.load()) std::this_thread::sleep_for(5ms);
            _running = false;
        });
        ++started;
    }
    bool isLockdownEnabled() override
    {
        if (throwOnLockdown.load()) throw std::runtime_error("lockdown state unreadable");
        return false;
    }
    void collectFinishedScan(VL::Scheduler::ScanLoopState&) override {}
    void handleLockdownRequest(VL::Scheduler::ScanLoopState&) override {}
    void stop() override
    {
        std::lock_guard lock(_mutex);
        _stopped = true;
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }

    bool scanRunning() const { return _running.load(); }
    // Stopped, and no scan thread left behind.
    bool stoppedAndJoined()
    {
        std::lock_guard lock(_mutex);
        return _stopped && !_thread.joinable() && !_running.load();
    }

    std::atomic<bool> throwOnLockdown{false};
    std::atomic<int> started{0};

private:
    std::mutex _mutex;
    bool _stopped = false;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _running{false};
    std::thread _thread;
};

// One Scheduler on its own thread, as the Core runs it.
class RunningScheduler {
public:
    explicit RunningScheduler(const VL::Scheduler::SchedulerContext& context)
        : scheduler(std::make_unique<VL::Scheduler::Scheduler>(context))
    {
        std::packaged_task<void()> task([this] { scheduler->initialize(); });
        _ended = task.get_future();
        _thread = std::thread(std::move(task));
    }
    ~RunningScheduler()
    {
        if (_thread.joinable()) {
            scheduler->terminate();
            _thread.join();
        }
    }
    // Whether initialize() returned within `limit`; the thread is joined when it did.
    bool endsWithin(std::chrono::milliseconds limit)
    {
        if (_ended.wait_for(limit) != std::future_status::ready) return false;
        _thread.join();
        return true;
    }

    std::unique_ptr<VL::Scheduler::Scheduler> scheduler;

private:
    std::future<void> _ended;
    std::thread _thread;
};

class SchedulerConcurrency : public VL::Test::SchedulerFixture {
protected:
    // The fixture's world with a scan of this file's own.
    VL::Scheduler::SchedulerContext context(ThreadedScan& scans)
    {
        return {selector, users, *events, *ui, *manualUpdate, core, scans, waiter};
    }
    // The SYSTEM row, addressable for the proxy checks (they go to its user resource).
    E::SettingsEntity addressedSystemRow(std::int64_t lastInventoryScan) const
    {
        E::SettingsEntity row = systemRow(lastInventoryScan);
        row.MachineUUID = L"m-1";
        row.ServerHost = toWide(server.apiBase());
        row.ServerUUID = L"server-uuid";
        return row;
    }
    void emptySettings()
    {
        VL::Store::MainStoreWriter writer(*main);
        ASSERT_GE(writer.deleteAll<E::SettingsEntity>(), 0);
        ASSERT_TRUE(writer.commit());
    }
    std::pair<std::string, std::string> proxySettings() const
    {
        std::pair<std::string, std::string> settings;
        selector.getProxySettings(settings.first, settings.second);
        return settings;
    }
    std::size_t answered(const std::string& method, const std::string& resource, int status) const
    {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.request.method == method && r.resource == resource && r.status == status) ++n;
        return n;
    }

    VL::Test::NoProxyEnvironment noProxyEnvironment;
};

// terminate() comes from the Core's thread while the Scheduler thread is busy: on an exchange
// the server answers only after 30 s (a registration), or beside a running scan. The Scheduler
// thread is back within about a second, the scan's thread joined.
TEST_F(SchedulerConcurrency, TerminateEndsADelayedExchangeOrARunningScanAtOnce)
{
    const struct {
        const char* name;
        bool scanning;  // no inventory yet: the first tick has a scan running
    } cases[] = {{"running scan", true}, {"delayed registration", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emptySettings();
        put(systemRow(c.scanning ? 0 : kStart - 100));
        E::SettingsEntity one = user(1);
        if (!c.scanning) one.ClientState = En::ClientState::NeverConnected;
        put(one);
        users.logOn(one.UserSID);
        if (!c.scanning) {
            server.setHandler("u-1", [&](const VL::TestServer::ServerRequest&) {
                return VL::TestServer::Answer{.status = 201, .delayMs = 30000};
            });
        }

        ThreadedScan scans;
        LogLines log;
        RunningScheduler running(context(scans));
        if (c.scanning) {
            ASSERT_TRUE(eventually([&] { return scans.scanRunning(); }));
            ASSERT_TRUE(log.waitFor(L"Scheduler is initialized."));
        } else {
            ASSERT_TRUE(log.waitFor(L"Trying to register user \"user1\""));
        }
        std::this_thread::sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        running.scheduler->terminate();
        EXPECT_TRUE(running.endsWithin(2500ms));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
        EXPECT_TRUE(scans.stoppedAndJoined());
        EXPECT_EQ(c.scanning ? 1 : 0, scans.started.load());
        if (!c.scanning) {
            EXPECT_EQ(En::ClientState::NeverConnected, stored(L"u-1")->ClientState);
        }
        EXPECT_TRUE(selector.stopFlag().load());
    }
}

// A job that throws ends initialize() by itself; destroying that Scheduler stops the scan and
// the proxy selector's thread. The Scheduler built next starts the same selector again and its
// first search finds the server behind the installer's proxy.
TEST_F(SchedulerConcurrency, AJobThatThrowsLeavesNothingRunningAndTheNextSchedulerSearchesAgain)
{
    if (!ProxyProgram::installed(ProxyProgram::TinyproxyPath)) {
        FAIL() << "tinyproxy is missing: run scripts/install-deps.sh";
    }
    put(addressedSystemRow(0));  // no inventory yet: the first tick has a scan running

    ThreadedScan failing;
    {
        LogLines log;
        RunningScheduler running(context(failing));
        ASSERT_TRUE(eventually([&] { return failing.scanRunning(); }));
        ASSERT_TRUE(eventually([&] { return !selector.searchPending(); }));  // the first search: direct
        EXPECT_EQ(std::make_pair(std::string(), std::string()), proxySettings());
        failing.throwOnLockdown = true;
        ASSERT_TRUE(running.endsWithin(5s));
        EXPECT_TRUE(log.has(L"Scheduler is interrupted. trigger shutdown. ErrorCode=lockdown state unreadable", L"ERROR"));
        // Nobody called terminate(): the scan and the selector still run until destruction.
        EXPECT_TRUE(failing.scanRunning());
        EXPECT_FALSE(selector.stopFlag().load());
        running.scheduler.reset();
        EXPECT_TRUE(failing.stoppedAndJoined());
        EXPECT_TRUE(selector.stopFlag().load());
    }

    auto tiny = ProxyProgram::tinyproxy("ann", "s3cret", 0);
    VL::Test::setAgentValue(L"ProxyHost", tiny->host());
    VL::Test::setAgentValue(L"ProxyMode", L"http");
    VL::Test::setAgentValue(L"ProxyAuth", L"ann:s3cret", VL::Test::SecretsKey);
    ThreadedScan next;
    RunningScheduler running(context(next));
    const auto wanted = std::make_pair("http://" + VL::Platform::Text::toUtf8(tiny->host()), std::string("ann:s3cret"));
    EXPECT_TRUE(eventually([&] { return proxySettings() == wanted; }, 15s));
    running.scheduler->terminate();
    EXPECT_TRUE(running.endsWithin(2500ms));
    EXPECT_TRUE(next.stoppedAndJoined());
}

// The evaluation workers' one-file queries run on their own threads while the Scheduler polls a
// policy that it stores on every tick: every query is answered for the stored policy, and the
// polls that came meanwhile are stored.
TEST_F(SchedulerConcurrency, OneFileQueriesRunBesideTheSchedulersPolls)
{
    put(systemRow());
    const E::SettingsEntity one = user(1, 1);  // polled on every tick
    put(one);
    users.logOn(one.UserSID);

    VL::TestServer::PolicyReply policy;
    policy.setServerUuid("server-uuid");
    policy.setPolicyUuid(kPolicy);
    policy.setIntervals(86400, 1, 3600);
    policy.rules = {{.uuid = "rule-1", .appliesTo = "list-1"}};
    policy.lists = {{.uuid = "list-1", .lines = {std::string(40, 'A'), std::string(40, 'B')}}};
    VL::TestServer::PolicyReply answer = policy;
    answer.lists = {{.uuid = "list-1", .lines = {std::string(40, 'C')}}};
    VL::TestServer::UserScript script = server.script("u-1");
    script.policy = policy.text();  // no validators: every poll brings the whole policy
    script.virtualPolicy = answer.text();
    server.setScript("u-1", script);

    ThreadedScan scans;
    RunningScheduler running(context(scans));
    ASSERT_TRUE(eventually([&] { return answered("GET", "", 200) >= 1; }));

    // The workers query until the Scheduler has stored three more polls meanwhile.
    constexpr int kWorkers = 3, kLeast = 10;
    std::atomic<bool> enough{false};
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> workers;
    const std::size_t pollsBefore = answered("GET", "", 200);
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int q = 0; q < kLeast || !enough.load(); ++q) {
                VL::Updater::VirtualPolicy out;
                VL::Store::MainStoreReader reader;
                const std::wstring hash(40, static_cast<wchar_t>(L'A' + (w + q) % 6));
                const bool ok = VL::Updater::Updater::sendVirtualInventory(reader, one.UserUUID, hash, out.rules, out.lists,
                                                                          out.certificateLists, out.hashLists,
                                                                          out.pathLists);
                (ok && out.rules.size() == 1 && out.hashLists.size() == 1 ? good : bad)++;
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return answered("GET", "", 200) >= pollsBefore + 3; }, 20s));
    enough = true;
    for (auto& worker : workers) worker.join();
    EXPECT_GE(good.load(), kWorkers * kLeast);
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(static_cast<std::size_t>(good.load()), answered("POST", "inventory/virtual", 200));
    running.scheduler->terminate();
    ASSERT_TRUE(running.endsWithin(2500ms));
    VL::Store::MainStoreReader reader(*main, false);
    const auto stored = reader.selectSettingsEntityByUUIDOrSID(one.UserUUID);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(2, reader.countAll<E::HashListsEntity>());
    EXPECT_NE(nullptr, reader.selectHashListsEntryIfExists(std::wstring(40, L'B'), stored->SettingsID));
    EXPECT_GT(stored->LastPolicyUpdate, 0);
}

}  // namespace
