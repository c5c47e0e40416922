// Extended trust through the adapter's process list: inheritance, first verdicts, open-file
// reports and the one trust-3 tree at a time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "Keelhold/DriverAdapter/AdapterFixture.h"
#include "Keelhold/DriverAdapter/DriverEventEntry.h"

using VL::ProcessProvider::FileEvent;
using namespace VL::Test;
using namespace std::chrono_literals;

namespace {

const std::uint64_t Self = static_cast<std::uint64_t>(::getpid());

std::vector<std::uint64_t> pidsOf(const nlohmann::json& list) {
    std::vector<std::uint64_t> pids;
    for (const auto& p : list) pids.push_back(p.get<std::uint64_t>());
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

TEST_F(AdapterTest, OneTrustThreeTreeAtATime) {
    LogLines log;
    startAdapter();
    Child installer, helper, other, updater;
    const std::uint32_t installerPid = static_cast<std::uint32_t>(installer.pid());

    // The installer's own image grants trust 3: reports for every process.
    evaluation.set(installer.id(), {false, 3, L"R3", L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
    create(installer, Self);
    execute(installer.id());
    waitVerdicts(1);
    ASSERT_TRUE(eventually([&] { return state()["reportAll"].get<bool>(); }));
    EXPECT_TRUE(adapter->isAllOpenFileReport());

    // Its child inherits 3: the first verdict with the inherited trust is allowed.
    evaluation.set(helper.id(), {false, 3, L"R3", L"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"});
    command({{"op", "create"}, {"pid", helper.id()}, {"parent", installer.id()}});
    execute(helper.id());
    auto verdicts = waitVerdicts(2);
    EXPECT_FALSE(verdicts[1]["block"].get<bool>());
    ASSERT_TRUE(adapter->listedProcess(static_cast<std::uint32_t>(helper.pid())));
    EXPECT_EQ(adapter->listedProcess(static_cast<std::uint32_t>(helper.pid()))->info.extendedTrust, 3);
    auto seen = evaluation.seen();
    EXPECT_EQ(seen[1].inheritedTrust, 3);
    EXPECT_EQ(seen[1].inheritedRule, L"R3");

    // Another process whose own image grants 3 while the tree runs: blocked, nothing recorded.
    evaluation.set(other.id(), {false, 3, L"R3b", L"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"});
    create(other, Self);
    execute(other.id());
    verdicts = waitVerdicts(3);
    EXPECT_TRUE(verdicts[2]["block"].get<bool>());
    EXPECT_TRUE(log.has(L"is already running, this process PID=" + std::to_wstring(other.pid()) + L" will be blocked.",
                        L"WARN"));
    const auto blocked = adapter->listedProcess(static_cast<std::uint32_t>(other.pid()));
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->info.extendedTrust, -1);
    EXPECT_TRUE(blocked->info.hash.empty());

    // A trust-2 process: reports for itself.
    evaluation.set(updater.id(), {false, 2, L"R2", L"DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"});
    create(updater, Self);
    execute(updater.id());
    waitVerdicts(4);
    ASSERT_TRUE(eventually([&] { return pidsOf(state()["reportPids"]) == std::vector<std::uint64_t>{updater.id()}; }));

    // Files of the tree are collected; the installer ending first does not end the collection.
    command({{"op", "fileOpen"}, {"pid", helper.id()}, {"handle", 5}, {"path", "\\Device\\HarddiskVolume1\\x.bin"}});
    command({{"op", "exit"}, {"pid", installer.id()}, {"parent", Self}});
    ASSERT_TRUE(eventually([&] { return !adapter->listedProcess(installerPid); }));
    EXPECT_TRUE(state()["reportAll"].get<bool>());
    EXPECT_TRUE(adapter->isAllOpenFileReport());

    // The last trust-3 process ends: collection ends, trust-2 reporting comes back.
    command({{"op", "exit"}, {"pid", helper.id()}, {"parent", installer.id()}});
    ASSERT_TRUE(eventually([&] { return !adapter->isAllOpenFileReport(); }));
    ASSERT_TRUE(eventually([&] { return pidsOf(state()["reportPids"]) == std::vector<std::uint64_t>{updater.id()}; }));
    EXPECT_FALSE(state()["reportAll"].get<bool>());
    ASSERT_TRUE(eventually([&] { return files().size() == 2; }));
    const auto items = files();
    EXPECT_EQ(items[0].requestType, FileEvent::FILE_OPENED);
    EXPECT_FALSE(items[0].immediate);
    EXPECT_EQ(items[0].extendedTrust, 3);
    EXPECT_EQ(items[0].extendedRuleUUID, L"R3");
    EXPECT_EQ(items[1].requestType, FileEvent::PROCESS_END);
    EXPECT_EQ(items[1].processId, 0);
    EXPECT_EQ(items[1].extendedTrust, 3);

    // With no tree running, a process whose own image grants 3 starts the next one.
    evaluation.set(other.id(), {false, 3, L"R3b", L"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"});
    execute(other.id());
    verdicts = waitVerdicts(5);
    EXPECT_FALSE(verdicts[4]["block"].get<bool>());
    EXPECT_TRUE(eventually([&] { return state()["reportAll"].get<bool>(); }));
}

TEST_F(AdapterTest, ChildrenInheritTrustAndUsersAreMarked) {
    startAdapter();
    Child parent, child;
    judgeParent(parent, 0, L"R0");
    command({{"op", "create"}, {"pid", child.id()}, {"parent", parent.id()}});
    ASSERT_TRUE(eventually([&] { return adapter->listedProcess(static_cast<std::uint32_t>(child.pid())).has_value(); }));
    const auto listed = adapter->listedProcess(static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ(listed->info.extendedTrust, 0);
    EXPECT_EQ(listed->info.extendedRuleUuid, L"R0");
    EXPECT_TRUE(listed->info.hash.empty());
    EXPECT_TRUE(state()["reportPids"].empty()) << "trust 0 switches no reports";

    // Ending one of root's processes leaves root marked: the service itself is listed too.
    {
        std::lock_guard lock(fileMutex);
        userMarks.clear();
    }
    command({{"op", "exit"}, {"pid", child.id()}, {"parent", parent.id()}});
    ASSERT_TRUE(eventually([&] { return !adapter->listedProcess(static_cast<std::uint32_t>(child.pid())); }));
    std::lock_guard lock(fileMutex);
    EXPECT_TRUE(userMarks.empty());
}

TEST_F(AdapterTest, AStartBehindItsCreationInOneBatchFindsTheParentsTrust) {
    startAdapter();
    Child parent, child;
    judgeParent(parent, 2, L"R2");

    // The child's creation and its start in one fetch: the start is handed on before the
    // adapter reads anything else of the batch, so it finds the child's entry only if the
    // entry was made as its creation came.
    VL::DriverAdapter::DriverEventEntry created;
    created.requestType = VL::DriverAdapter::REQUEST_PROCESS_CREATE;
    created.processId = child.id();
    created.parentProcessId = parent.id();
    VL::DriverAdapter::DriverEventEntry started;
    started.requestType = VL::DriverAdapter::REQUEST_EXECUTE | 1u;  // the last entry
    started.processId = child.id();
    started.parentProcessId = 7;
    started.path = L"\\Device\\HarddiskVolume1\\bin\\true";
    created.nextEntryOffset = static_cast<std::uint32_t>(created.encodedSize());
    std::vector<std::uint8_t> bytes;
    created.append(bytes);
    started.append(bytes);
    std::string hex;
    for (std::uint8_t b : bytes) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    command({{"op", "raw"}, {"hex", hex}, {"images", {"/bin/true"}}});

    ASSERT_TRUE(eventually([&] { return evaluation.seen().size() == 2; }));
    const auto seen = evaluation.seen()[1];
    EXPECT_EQ(seen.pid, child.id());
    EXPECT_EQ(seen.inheritedTrust, 2);
    EXPECT_EQ(seen.inheritedRule, L"R2");
    EXPECT_TRUE(seen.newProcess);
    EXPECT_TRUE(seen.hasProcessHandle) << "the worker opened the process";
    // The owner is read once the batch was handled: the child is root's, and listed as such.
    ASSERT_TRUE(eventually([&] {
        const auto listed = adapter->listedProcess(static_cast<std::uint32_t>(child.pid()));
        return listed && listed->info.ownerSid == L"S-1-5-18";
    }));
    std::lock_guard lock(fileMutex);
    EXPECT_NE(std::find(userMarks.begin(), userMarks.end(), std::make_pair(std::wstring(L"S-1-5-18"), true)),
              userMarks.end());
}
