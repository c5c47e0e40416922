// The driver adapter with the real stand-in driver (scripted) and real child processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "Keelhold/DriverAdapter/AdapterFixture.h"
#include "Platform/Text/Utf.h"
#include "Platform/Token/Token.h"
#include "support/Eventually.h"
#include "support/PrivateStores.h"

using VL::ProcessProvider::FileEvent;
using namespace VL::Test;
using namespace std::chrono_literals;

namespace {

const std::uint64_t Self = static_cast<std::uint64_t>(::getpid());

}  // namespace

TEST_F(AdapterTest, InitializeFollowsTheDriverServices) {
    struct Case {
        const char* name;
        std::function<void(FakeServices&)> setUp;
        bool initialized;
        std::vector<std::wstring> startsCalled;
        const wchar_t* warning;
    };
    const Case cases[] = {
        {"demand start, not running", [](FakeServices& s) { s.services[L"VlDriver"].running = false; }, false, {},
         L"VLDRIVER IS NOT STARTED"},
        {"demand start, running, helper missing",
         [](FakeServices& s) { s.services[L"VlDriverHelper"].installed = false; }, true, {},
         L"Failed to query the VlDriverHelper services"},
        {"driver missing", [](FakeServices& s) { s.services[L"VlDriver"].installed = false; }, false, {},
         L"Failed to query the VlDriver services"},
        {"system start, start fails",
         [](FakeServices& s) {
             s.services[L"VlDriver"].startType = VL::DriverAdapter::SERVICE_SYSTEM_START;
             s.services[L"VlDriver"].startFails = true;
         },
         false, {L"start VlDriver"}, L"Failed to start the VlDriver."},
        {"system start, helper fails to start",
         [](FakeServices& s) {
             for (auto& [name, service] : s.services) service.startType = VL::DriverAdapter::SERVICE_SYSTEM_START;
             s.services[L"VlDriverHelper"].startFails = true;
         },
         true, {L"start VlDriver", L"start VlDriverHelper"}, L"self-protection is disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        services.services = {{L"VlDriver", {}}, {L"VlDriverHelper", {}}};
        services.calls.clear();
        c.setUp(services);
        auto subject = makeAdapter();
        EXPECT_EQ(subject->initialize(), c.initialized);
        EXPECT_EQ(subject->isDeviceOpen(), c.initialized);
        EXPECT_EQ(subject->isSessionOpen(), c.initialized);
        EXPECT_TRUE(log.has(c.warning, L"WARN"));
        std::vector<std::wstring> starts;
        for (const auto& call : services.recorded()) {
            if (call.rfind(L"start ", 0) == 0) starts.push_back(call);
        }
        EXPECT_EQ(starts, c.startsCalled);
        if (c.initialized) {
            EXPECT_TRUE(eventually([&] { return state()["session"].get<bool>(); }));
            EXPECT_EQ(state()["protected"], nlohmann::json::array({::getpid()}));
            // A second initialisation finds the device in use and leaves it as it is.
            EXPECT_FALSE(subject->initialize());
            EXPECT_TRUE(log.has(L"the driver handle is already in use", L"ERROR"));
            EXPECT_TRUE(subject->isDeviceOpen());
        }
    }
}

TEST_F(AdapterTest, RequestsReachThePoolAndVerdictsTheDriver) {
    startAdapter();
    Child first, second;  // started after the session: new to the list
    evaluation.set(first.id(), {false, -1, L"", L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
    evaluation.set(second.id(), {true, -1, L"", L"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"});

    create(first, Self);
    command({{"op", "execute"}, {"pid", first.id()}, {"image", "/bin/true"}, {"echo", 0}});
    auto verdicts = waitVerdicts(1);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0]["echo"], 0) << "the echo goes back exactly, 0 included";
    EXPECT_TRUE(verdicts[0]["matched"].get<bool>());
    EXPECT_FALSE(verdicts[0]["block"].get<bool>());
    auto listed = adapter->listedProcess(static_cast<std::uint32_t>(first.pid()));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->info.hash, L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(listed->info.ownerSid, L"S-1-5-18");

    // The second start of the same process is no longer new; its verdict records nothing.
    evaluation.set(first.id(), {false, 2, L"rule", L"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"});
    execute(first.id());
    // A process the list does not know is new; blocked.
    execute(second.id());
    verdicts = waitVerdicts(3);
    ASSERT_EQ(verdicts.size(), 3u);
    for (const auto& v : verdicts) {
        EXPECT_EQ(v["block"].get<bool>(), v["pid"] == second.id()) << v.dump();
    }
    listed = adapter->listedProcess(static_cast<std::uint32_t>(first.pid()));
    EXPECT_EQ(listed->info.hash, L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(listed->info.extendedTrust, -1);
    EXPECT_TRUE(state()["reportPids"].empty()) << "a second verdict switches no reports";

    const auto seen = evaluation.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].newProcess);
    // The last two ran on two workers at once, in either order.
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(seen[i].newProcess, seen[i].pid == second.id()) << i;
    for (const auto& request : seen) {
        EXPECT_TRUE(request.imageReadable) << "the requested image's own descriptor";
        EXPECT_EQ(request.imagePath, L"\\Device\\HarddiskVolume1\\bin\\true");
        EXPECT_TRUE(request.hasProcessHandle);
    }
    // The driver may read a verdict before its worker has recorded the reply's result.
    EXPECT_TRUE(VL::Test::eventually([&] { return evaluation.delivered().size() == 3; }));
    EXPECT_EQ(evaluation.delivered(), (std::vector<bool>{true, true, true}));

    // A full batch and more: every request answered once.
    command({{"op", "execute"}, {"pid", first.id()}, {"image", "/bin/true"}, {"count", 100}});
    verdicts = waitVerdicts(103);
    std::size_t matched = 0;
    for (const auto& v : verdicts) matched += v["matched"].get<bool>() ? 1 : 0;
    EXPECT_EQ(matched, 103u);
    EXPECT_TRUE(eventually([&] { return adapter->outstandingReplies() == 0; }));

    command({{"op", "exit"}, {"pid", first.id()}, {"parent", Self}});
    EXPECT_TRUE(eventually([&] { return !adapter->listedProcess(static_cast<std::uint32_t>(first.pid())); }));
}

TEST_F(AdapterTest, FailedEvaluationIsAllowedOnceAndReplyTellsDelivery) {
    // A driver that answers held starts itself after 300 ms.
    driver.reset();
    driver = std::make_unique<ScriptedDriverProcess>(std::vector<std::string>{"--deadline-ms", "300"});
    ASSERT_TRUE(driver->ready());
    LogLines log;
    startAdapter();
    Child failing, slow;
    evaluation.throwFor = failing.id();
    execute(failing.id());
    auto verdicts = waitVerdicts(1);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_FALSE(verdicts[0]["block"].get<bool>());
    EXPECT_TRUE(verdicts[0]["matched"].get<bool>());
    EXPECT_TRUE(log.has(L"evaluation failed", L"ERROR"));

    // A verdict after the driver's own deadline is not delivered, and the callback says so: the
    // start ran, and a late block is never logged as done.
    evaluation.set(slow.id(), {true, -1, L"", L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 800});
    execute(slow.id());
    verdicts = waitVerdicts(2);
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_FALSE(verdicts[1]["matched"].get<bool>());
    EXPECT_TRUE(eventually([&] { return evaluation.delivered() == std::vector<bool>{false}; }));
    EXPECT_TRUE(log.has(L"The driver had already let the start of PID=", L"WARN"));
    EXPECT_FALSE(log.has(L"Process has been blocked successfully"));
    EXPECT_TRUE(eventually([&] { return adapter->outstandingReplies() == 0; }));
}

TEST_F(AdapterTest, BatchEntriesOfEveryKind) {
    LogLines log;
    startAdapter();
    command({{"op", "noop"}});
    command({{"op", "bufferTooSmall"}, {"size", 200000}});
    command({{"op", "entry"}, {"type", 1}});
    EXPECT_TRUE(eventually([&] { return log.has(L"Need to increase the event buffer.", L"WARN"); }));
    // Types 129 and 257 are unknown: the adapter stops after the batch.
    command({{"op", "entry"}, {"type", 129}});
    EXPECT_TRUE(eventually([&] { return !adapter->isActive(); }));
    thread.join();
    EXPECT_TRUE(log.has(L"Unknown VlDriver RequestType=129, need to stop DriverAdapter.", L"ERROR"));
    EXPECT_FALSE(adapter->isDeviceOpen());
}

TEST_F(AdapterTest, LostEventsReopenTheSession) {
    LogLines log;
    startAdapter();
    Child child;
    command({{"op", "eventsLost"}, {"flag", 1}});
    ASSERT_TRUE(eventually([&] { return state()["sessionsOpened"] == 2 && adapter->isSessionOpen(); }));
    EXPECT_TRUE(log.has(L"lostEventFlag=1, re-initialize is needed.", L"ERROR"));
    EXPECT_TRUE(eventually([&] { return log.has(L"DriverAdapter recovers from previous state. loopCount=0"); }));
    const auto items = files();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].processId, FileEvent::DRIVER_REINIT_ITEM);
    EXPECT_EQ(items[0].requestType, -1);
    // The new session serves.
    execute(child.id());
    const auto verdicts = waitVerdicts(1);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_TRUE(verdicts[0]["matched"].get<bool>());
    EXPECT_TRUE(adapter->isActive());
}

TEST_F(AdapterTest, ReinitialisationWaitsForOutstandingVerdicts) {
    LogLines log;
    startAdapter();
    Child child;
    evaluation.set(child.id(), {false, -1, L"", L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 1300});
    execute(child.id());
    ASSERT_TRUE(eventually([&] { return evaluation.seen().size() == 1; }));
    command({{"op", "eventsLost"}, {"flag", 1}});
    ASSERT_TRUE(eventually([&] { return state()["sessionsOpened"] == 2 && adapter->isSessionOpen(); }));
    // The verdict came after 1.3 s: the new session was opened after it, some steps later.
    EXPECT_TRUE(eventually([&] { return log.has(L"DriverAdapter recovers from previous state. loopCount="); }));
    EXPECT_FALSE(log.has(L"loopCount=0"));
    EXPECT_EQ(adapter->outstandingReplies(), 0);
}

TEST_F(AdapterTest, ADriverThatGoesAwayEndsTheAdapterThread) {
    LogLines log;
    startAdapter();
    command({{"op", "quit"}});
    // The thread ends by itself: no event will ever come from a driver that is gone.
    ASSERT_TRUE(eventually([&] { return !adapter->isActive(); }, 5000ms));
    thread.join();
    EXPECT_TRUE(log.has(L"Failed to use VlDriver device.", L"ERROR"));
    EXPECT_FALSE(adapter->isDeviceOpen());
    EXPECT_FALSE(adapter->isSessionOpen());
}

TEST_F(AdapterTest, RunWithoutASessionEndsAtOnce) {
    LogLines log;
    auto subject = makeAdapter();
    const auto begin = std::chrono::steady_clock::now();
    subject->run();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_FALSE(subject->isActive());
    EXPECT_EQ(log.count(L"DriverAdapter start to wait on driver events."), 1u) << "no second wait";
    EXPECT_TRUE(log.has(L"Failed to use VlDriver device.", L"ERROR"));
}

TEST_F(AdapterTest, StopDriverEndsEverythingAndStopsTheServices) {
    startAdapter();
    // Start types to system start and back: protection is off for the change and on again.
    ASSERT_TRUE(adapter->setDriverSystemStart(true));
    EXPECT_EQ(services.services[L"VlDriver"].startType, VL::DriverAdapter::SERVICE_SYSTEM_START);
    EXPECT_EQ(services.services[L"VlDriverHelper"].startType, VL::DriverAdapter::SERVICE_SYSTEM_START);
    EXPECT_TRUE(state()["protection"].get<bool>());

    ASSERT_TRUE(adapter->stopDriver());
    ASSERT_TRUE(eventually([&] { return !adapter->isActive(); }));
    thread.join();
    const auto s = state();
    EXPECT_FALSE(s["protection"].get<bool>());
    EXPECT_TRUE(s["allowStop"].get<bool>());
    EXPECT_FALSE(s["session"].get<bool>());
    EXPECT_FALSE(adapter->isDeviceOpen());
    const auto calls = services.recorded();
    const std::vector<std::wstring> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::wstring>{L"stop VlDriverHelper", L"stop VlDriver", L"change VlDriver 3",
                                               L"change VlDriverHelper 3"}));

    // Without an open device the driver is still told to let itself be stopped.
    auto closed = makeAdapter();
    ASSERT_TRUE(closed->stopDriver());
    EXPECT_TRUE(state()["allowStop"].get<bool>());
}

TEST_F(AdapterTest, FileReportsFollowOpensAndRenames) {
    startAdapter();
    Child child;
    create(child, Self);
    const std::string a = "\\Device\\HarddiskVolume1\\w\\a.tmp";
    const std::string b = "\\Device\\HarddiskVolume1\\w\\b.txt";
    const std::string c = "\\Device\\HarddiskVolume1\\w\\c.txt";
    const auto fileOpen = [&](std::uint64_t handle, const std::string& path, int report) {
        command({{"op", "fileOpen"}, {"pid", child.id()}, {"handle", handle}, {"path", path}, {"report", report},
                 {"force", true}});
    };
    const auto rename = [&](std::uint64_t handle, const std::string& from, const std::string& to) {
        command({{"op", "renameSource"}, {"pid", child.id()}, {"handle", handle}, {"path", from}, {"force", true}});
        command({{"op", "renameTarget"}, {"pid", child.id()}, {"handle", handle}, {"path", to}, {"force", true}});
    };
    fileOpen(7, a, 1);
    rename(7, a, b);  // matches: reported under the opener
    rename(7, a, c);  // the old name does not match: the file is forgotten
    rename(7, b, c);  // forgotten: nothing
    fileOpen(8, a, 0);
    fileOpen(8, b, 0);  // the same file number again: it now names b
    rename(8, b, c);
    rename(9, a, b);  // never opened: nothing
    ASSERT_TRUE(eventually([&] { return files().size() >= 3; }));
    settle();
    const auto items = files();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].requestType, FileEvent::FILE_OPENED);
    EXPECT_TRUE(items[0].immediate);
    EXPECT_EQ(items[0].path, VL::Platform::Text::fromUtf8(a));
    EXPECT_EQ(items[1].requestType, FileEvent::FILE_RENAMED);
    EXPECT_FALSE(items[1].immediate);
    EXPECT_EQ(items[1].path, VL::Platform::Text::fromUtf8(b));
    EXPECT_EQ(items[1].processId, child.pid());
    EXPECT_EQ(items[2].requestType, FileEvent::FILE_RENAMED);
    EXPECT_EQ(items[2].path, VL::Platform::Text::fromUtf8(c));
    for (const auto& item : items) EXPECT_EQ(item.extendedTrust, -1);
}

TEST_F(AdapterTest, AnUnknownEntryTypeFetchesAgainSoTheEventsBehindItAreHandled) {
    LogLines log;
    startAdapter();
    Child child;
    create(child, Self);
    settle();
    // One batch whose only (and last) entry is of an unknown type, then a start queued behind
    // it: both were signalled by then, so only a fetch right after the batch finds the start.
    std::string unknown = "00040000";  // type 1024, little-endian
    unknown += std::string(2 * (VL::DriverAdapter::EVENT_ENTRY_HEADER_SIZE - 4), '0');
    const auto replies = driver->commands(
        {{{"op", "raw"}, {"hex", unknown}}, {{"op", "execute"}, {"pid", child.id()}, {"image", "/bin/true"}}});
    for (const auto& reply : replies) ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    const auto verdicts = waitVerdicts(1);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_TRUE(verdicts[0]["matched"].get<bool>()) << "answered by the service, not at the deadline";
    EXPECT_TRUE(state()["expired"].empty());
    // The unknown type still ends the adapter.
    EXPECT_TRUE(eventually([&] { return !adapter->isActive(); }));
    thread.join();
    EXPECT_TRUE(log.has(L"Unknown VlDriver RequestType=1024, need to stop DriverAdapter.", L"ERROR"));
}

TEST_F(AdapterTest, AStopByCommandEndsTheSessionExactlyOnce) {
    // The woken thread and the stop race for the session: each round must end it once.
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        LogLines log;
        // The stop stopped the driver services: they run again for the next round.
        services.services = {{L"VlDriver", {}}, {L"VlDriverHelper", {}}};
        startAdapter();
        const auto before = state()["endSessionRequests"].get<int>();
        ASSERT_TRUE(adapter->stopDriver());
        thread.join();
        EXPECT_EQ(state()["endSessionRequests"].get<int>(), before + 1);
        EXPECT_FALSE(log.has(L"Failed to end the VlDriver session", L"ERROR"));
        EXPECT_FALSE(adapter->isDeviceOpen());
        adapter->stop();
        adapter.reset();
    }
}

TEST_F(AdapterTest, AModuleIsNeverTakenForTheProcesssOwnImage) {
    startAdapter();
    Child child;
    create(child, Self);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // The module's evaluation grants trust: it must not become the process's.
    evaluation.set(child.id(), {false, 2, L"module-rule", L"DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"});
    command({{"op", "execute"}, {"pid", child.id()}, {"image", "/bin/true"}, {"module", 1}});
    waitVerdicts(1);
    settle();
    auto listed = adapter->listedProcess(pid);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->info.hash.empty()) << "the process's own image is still unknown";
    EXPECT_EQ(listed->info.extendedTrust, -1);
    EXPECT_TRUE(state()["reportPids"].empty()) << "a module's trust switches no reports";

    // The process's own image, then another module: the first records, the second does not.
    evaluation.set(child.id(), {false, -1, L"", L"EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"});
    execute(child.id());
    waitVerdicts(2);
    settle();
    evaluation.set(child.id(), {false, 3, L"module-rule", L"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"});
    command({{"op", "execute"}, {"pid", child.id()}, {"image", "/bin/true"}, {"module", 1}});
    waitVerdicts(3);
    settle();
    listed = adapter->listedProcess(pid);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->info.hash, L"EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE");
    EXPECT_EQ(listed->info.extendedTrust, -1);
    EXPECT_FALSE(adapter->isAllOpenFileReport());

    const auto seen = evaluation.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].newProcess) << "a module is no new process's own image";
    EXPECT_TRUE(seen[1].newProcess);
    EXPECT_FALSE(seen[2].newProcess);
}

// Each forget tells the driver, user by user, what the policy answers for content without a hash.
TEST_F(AdapterTest, EveryForgetTellsTheDriverWhoseContentWithoutAHashThePolicyRefuses) {
    namespace En = VL::Enums;
    using VL::DBAdapter::Entities::SettingsEntity;
    PrivateStores stores;
    VL::Store::MainStore::setDefaultStore(stores.main.get());
    // The stores' private root moved the runtime folder: a driver of its own there.
    driver = std::make_unique<ScriptedDriverProcess>();
    ASSERT_TRUE(driver->ready()) << driver->readyLine().dump();
    const auto row = [](const std::wstring& sid, const std::wstring& uuid) {
        SettingsEntity s;
        s.UserSID = sid;
        s.UserUUID = uuid;
        s.UserName = uuid;
        s.IsVLEnabled = true;
        s.ClientState = En::ClientState::Connected;
        s.PolicyTypeIfNoneMatch = En::PolicyRuleType::AllowExecution;
        s.PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::AllowExecution;
        s.RequestedLockdownMode = En::ClientLockdownMode::Disabled;
        return s;
    };
    SettingsEntity system = row(VL::Platform::Token::LocalSystemSid, L"system-uuid");
    system.IsLockdownEnabled = true;
    system.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
    SettingsEntity off = row(VL::Platform::Token::sidOfUid(4101), L"off-uuid");
    off.IsVLEnabled = false;
    SettingsEntity hashOnly = row(VL::Platform::Token::sidOfUid(4102), L"hash-only-uuid");
    hashOnly.PolicyTypeIfNoneMatch = En::PolicyRuleType::DenyExecution;
    const auto write = [&](std::vector<SettingsEntity*> rows) {
        VL::Store::MainStoreWriter writer(*stores.main);
        for (SettingsEntity* r : rows) {
            auto entity = std::make_unique<SettingsEntity>(*r);
            r->SettingsID = writer.addOrUpdateEntity(entity);
            EXPECT_GT(r->SettingsID, 0);
        }
        EXPECT_TRUE(writer.commit());
    };
    write({&system, &off, &hashOnly});

    // Told when the session opens: lockdown refuses everyone's but the user's whose control is off.
    startAdapter();
    auto told = state()["unhashedAnswers"];
    EXPECT_EQ(told["told"].get<int>(), 1) << told.dump();
    EXPECT_TRUE(told["refuseByDefault"].get<bool>()) << "a new user gets lockdown too";
    EXPECT_EQ(told["refusing"], nlohmann::json::array({0, 4102})) << told.dump();

    // Lockdown off, and the next forget tells it: only the hash-only user refuses.
    system.IsLockdownEnabled = false;
    write({&system});
    EXPECT_TRUE(adapter->forgetVerdicts());
    told = state()["unhashedAnswers"];
    EXPECT_EQ(told["told"].get<int>(), 2);
    EXPECT_FALSE(told["refuseByDefault"].get<bool>());
    EXPECT_EQ(told["refusing"], nlohmann::json::array({4102})) << told.dump();
    // Ended while its stores and their root are still there.
    adapter->shutdownAndWake();
    thread.join();
    adapter->stop();
    adapter.reset();
}
