#pragma once
// What the end-to-end tests of the execution road share: a private agent root whose install
// folder holds the real stores of the process-wide record (ServiceGlobals), the policy rows as
// the server exchange would write them, program files with hashes of their own, and real
// starts of them, each bounded.
#include "support/Eventually.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Keelhold/Core/ServiceGlobals.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/StoreReader.h"
#include "VlAgentCommon/Store/StoreWriter.h"
#include "support/TempDir.h"

namespace VL::Test::Road {

using VL::Test::eventually;

namespace Ent = VL::DBAdapter::Entities;
namespace En = VL::Enums;
namespace Reg = VL::Platform::Registry;
using namespace std::chrono_literals;

inline const std::wstring SystemUuid = L"system-uuid";
inline const std::wstring PolicyUuid = L"policy-uuid";
inline const std::wstring NoneMatchRule = L"none-match-rule";
inline const std::wstring LockdownRule = L"lockdown-rule";

// The hash the evaluation computes for a file.
inline std::wstring hashOf(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string hash;
    VL::ProcessProvider::Process::hashFileContents(fd, hash);
    if (fd >= 0) ::close(fd);
    return std::wstring(hash.begin(), hash.end());
}

// A copy of `source` with `tag` appended (the loader ignores trailing bytes), executable: a
// program of its own hash, so no other process of the machine shares its policy.
inline std::wstring uniqueProgram(const std::filesystem::path& source, const std::filesystem::path& target,
                                  const std::string& tag)
{
    {
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf() << "\n" << tag << "-" << ::getpid() << "-" << std::time(nullptr);
    }
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return hashOf(target);
}

// A started program, killed and reaped at the end unless it ended before.
class Program {
public:
    // How long a start may wait for its verdict before the test gives up on it: far past every
    // driver deadline here. A start that some group of the machine holds for longer (another
    // agent's driver that never answers) fails the test with NotDecided instead of hanging it.
    static constexpr auto DecisionLimit = 60s;
    static constexpr int NotDecided = -2;

    explicit Program(std::vector<std::string> argv)
    {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        _pid = ::fork();
        if (_pid == 0) {
            ::close(report[0]);
            ::execv(args[0], args.data());
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(report[1]);
        // The pipe closes on a successful exec: the read returns once the start was decided.
        int error = 0;
        ssize_t got = -1;
        const auto until = std::chrono::steady_clock::now() + DecisionLimit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd ready{report[0], POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) break;
            got = ::read(report[0], &error, sizeof error);
            if (got >= 0 || errno != EINTR) break;
        }
        _execError = got < 0 ? NotDecided : got == sizeof error ? error : 0;
        ::close(report[0]);
    }
    ~Program() { kill(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return _pid; }
    // errno of the failed exec, 0 when the program runs, NotDecided when no verdict came within
    // DecisionLimit (the start is killed with the object; a held exec waits killably).
    int execError() const { return _execError; }

    // Waits at most `timeout` for the end: the exit code, or 128 + the signal; -1 when it
    // still runs.
    int waitEnd(std::chrono::milliseconds timeout = 5000ms)
    {
        if (_pid <= 0) return _status;
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return _status;
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(5ms);
        }
    }
    void kill()
    {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    pid_t _pid = -1;
    int _execError = -1;
    int _status = -1;
};

// The private root with the install folder, and the process-wide record's stores opened in it.
// Only one per test program: the record lives until the process ends.
class RoadRoot {
public:
    RoadRoot()
    {
        const auto install = _root.path() / "agent";
        std::filesystem::create_directories(install);
        written = Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path",
                                  Reg::Value::string(install.wstring()));
        auto& globals = VL::Core::ServiceGlobals::instance();
        opened = written && globals.mainStore->initialize() && globals.scanStore->initialize() &&
                 globals.monitorStore->initialize();
    }
    ~RoadRoot()
    {
        auto& globals = VL::Core::ServiceGlobals::instance();
        globals.monitorStore->terminate();
        globals.scanStore->terminate();
        globals.mainStore->terminate();
        // The driver adapter and the service setup protect the process; a test process stays
        // open to debuggers.
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    }
    RoadRoot(const RoadRoot&) = delete;
    RoadRoot& operator=(const RoadRoot&) = delete;

    const std::filesystem::path& path() const { return _root.path(); }

    bool written = false;
    bool opened = false;

private:
    PrivateRoot _root;
};

// The SYSTEM user's row (root's processes are SYSTEM's): control on, none-match allows,
// every event reported, never connected (no server question), events of one start a minute
// ago aggregated in hour-long windows.
inline Ent::SettingsEntity systemUser(bool lockdown)
{
    Ent::SettingsEntity s;
    s.UserUUID = SystemUuid;
    s.UserSID = L"S-1-5-18";
    s.UserName = L"SYSTEM";
    s.UserDomain = L"NT AUTHORITY";
    s.MachineUUID = L"machine-uuid";
    s.IsVLEnabled = true;
    s.ClientState = En::ClientState::NeverConnected;
    s.PolicyUUID = PolicyUuid;
    s.PolicyDescription = L"end-to-end policy";
    s.PolicyTypeIfNoneMatch = En::PolicyRuleType::AllowExecution;
    s.PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::AllowExecution;
    s.PolicyTypeIfAgentNoneOperational = En::PolicyRuleType::AllowExecution;
    s.ReportNoneMatchAsPolicyRuleUUID = NoneMatchRule;
    s.SendReportsFor = En::SendReportsFor::AllEvents;
    s.MinimumReportingIntervalSeconds = 3600;
    s.EventsAggregationStart = std::time(nullptr) - 60;
    s.IsLockdownEnabled = lockdown;
    s.RequestedLockdownMode = lockdown ? En::ClientLockdownMode::Enabled : En::ClientLockdownMode::Disabled;
    s.ReportLockdownAsPolicyRuleUUID = LockdownRule;
    return s;
}

struct HashRule {
    std::wstring uuid;
    En::PolicyRuleType type = En::PolicyRuleType::DenyExecution;
    En::ExtendedTrust trust = En::ExtendedTrust::Undefined;
    std::wstring hash;
};

// One user's Settings row and its SHA-1 list rules (one list each, in priority order), added
// in an open write of the main store.
inline void addUserPolicy(VL::Store::MainStoreWriter& w, const Ent::SettingsEntity& row,
                          const std::vector<HashRule>& rules)
{
    auto user = std::make_unique<Ent::SettingsEntity>(row);
    const std::int64_t settingsId = w.addOrUpdateEntity(user);
    ASSERT_GT(settingsId, 0);
    std::int32_t priority = 0;
    for (const HashRule& r : rules) {
        const std::wstring listUuid = L"list-" + r.uuid;
        auto list = std::make_unique<Ent::ListsEntity>(Ent::ListsEntity{0, settingsId, listUuid});
        const std::int64_t listId = w.addOrUpdateEntity(list);
        ASSERT_GT(listId, 0);
        auto entry = std::make_unique<Ent::HashListsEntity>(Ent::HashListsEntity{0, settingsId, r.hash, listId});
        ASSERT_GT(w.addOrUpdateEntity(entry), 0);
        auto rule = std::make_unique<Ent::PolicyRulesEntity>();
        rule->UserUUID = row.UserUUID;
        rule->PolicyRulePriority = ++priority;
        rule->PolicyRuleUUID = r.uuid;
        rule->PolicyRuleType = r.type;
        rule->PolicyRuleAppliesTo = {listUuid};
        rule->PolicyRuleListType = En::PolicyRuleListType::Sha1List;
        rule->ExtendedTrust = r.trust;
        rule->RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Undefined;
        rule->PolicyRuleMessage = L"message of " + r.uuid;
        ASSERT_GT(w.addOrUpdateEntity(rule), 0);
    }
}

struct UserPolicy {
    Ent::SettingsEntity row;
    std::vector<HashRule> rules;
};

// Replaces the main store's whole policy with the SYSTEM user's row `system` and its rules
// (plus further users'), as the server exchange writes a new policy: through the store writer
// of the record's main store.
inline void writeMainPolicy(const Ent::SettingsEntity& system, const std::vector<HashRule>& rules,
                            const std::vector<UserPolicy>& others = {})
{
    VL::Store::MainStoreWriter w(*VL::Core::ServiceGlobals::instance().mainStore);
    EXPECT_GE(w.deleteAll<Ent::HashListsEntity>(), 0);
    EXPECT_GE(w.deleteAll<Ent::ListsEntity>(), 0);
    EXPECT_GE(w.deleteAll<Ent::PolicyRulesEntity>(), 0);
    EXPECT_GE(w.deleteAll<Ent::SettingsEntity>(), 0);
    addUserPolicy(w, system, rules);
    for (const UserPolicy& other : others) addUserPolicy(w, other.row, other.rules);
    ASSERT_TRUE(w.commit());
}

// The whole policy as above for the SYSTEM user's usual row, and the trusted hashes and events
// emptied.
inline void writePolicy(bool lockdown, const std::vector<HashRule>& rules, const std::vector<UserPolicy>& others = {})
{
    auto& globals = VL::Core::ServiceGlobals::instance();
    writeMainPolicy(systemUser(lockdown), rules, others);
    VL::Store::MonitorStoreWriter w(*globals.monitorStore);
    EXPECT_GE(w.deleteAll<Ent::TrustedHashesEntity>(), 0);
    EXPECT_GE(w.deleteAll<Ent::EventsEntity>(), 0);
    ASSERT_TRUE(w.commit());
}

// The queued events moved into the monitor store, then its Events rows.
inline std::vector<Ent::EventsEntity> storedEvents()
{
    auto& globals = VL::Core::ServiceGlobals::instance();
    EXPECT_TRUE(globals.eventsHandler->moveToDB(0));
    VL::Store::MonitorStoreReader reader(*globals.monitorStore, false);
    std::vector<Ent::EventsEntity> rows;
    for (const auto& row : reader.select<Ent::EventsEntity>()) rows.push_back(*row);
    return rows;
}

inline std::vector<Ent::TrustedHashesEntity> trustedHashes()
{
    VL::Store::MonitorStoreReader reader(*VL::Core::ServiceGlobals::instance().monitorStore, false);
    std::vector<Ent::TrustedHashesEntity> rows;
    for (const auto& row : reader.select<Ent::TrustedHashesEntity>()) rows.push_back(*row);
    return rows;
}

}  // namespace VL::Test::Road
