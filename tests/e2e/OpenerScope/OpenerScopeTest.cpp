// Which allows of a module the kernel keeps for later opens, with the installed service in
// driver mode and the stand-in driver holding every start and module of the machine. Root-only
// libraries (owned by root, 0755) dlopened by two unprivileged users with policies of their own:
//   - one that no policy restricts: its first open is judged, every later open of any user is
//     answered by the kernel (no second request reaches the service);
//   - one denied for one user and allowed for the other, first opened by the allowed user;
//   - one allowed to a process with inherited trust, denied to the same user's other processes;
//   - one the driver let pass while the service was stopped;
// each opener afterwards gets its own policy's answer. The policy denies only these fixtures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/DriverControl.h"
#include "support/AccountProcess.h"
#include "support/KeelholdInstall.h"
#include "support/LineReader.h"
#include "support/TestAccount.h"

namespace fs = std::filesystem;
namespace Svc = VL::Platform::Service;
namespace Ent = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using namespace std::chrono_literals;
using VL::Test::eventually;
using VL::Test::driverCommand;

namespace {

constexpr int DeadlineMs = 5000;
constexpr int Refused = 3;  // the probe's exit code when dlopen failed


std::string someLibrary() {
    for (const char* path : {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6", "/lib64/libm.so.6"}) {
        if (fs::exists(path)) return path;
    }
    return {};
}

// A copy of `source` with bytes of its own (a hash of its own), owned by root, 0755.
void markedCopy(const fs::path& source, const fs::path& target, const std::string& tag) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    std::ofstream(target, std::ios::app | std::ios::binary) << "\nopener scope: " << tag << " " << ::getpid() << "\n";
    fs::permissions(target, fs::perms(0755));
}

std::wstring hashOf(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string hash;
    VL::ProcessProvider::Process::hashFileContents(fd, hash);
    if (fd >= 0) ::close(fd);
    return std::wstring(hash.begin(), hash.end());
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

Ent::SettingsEntity userRow(const std::wstring& uuid, const std::wstring& sid, const std::wstring& name) {
    Ent::SettingsEntity row;
    row.UserUUID = uuid;
    row.UserSID = sid;
    row.UserName = name;
    row.UserDomain = L"VLTEST";
    row.MachineUUID = L"machine-uuid";
    row.IsVLEnabled = true;
    row.ClientState = En::ClientState::NeverConnected;
    row.PolicyTypeIfNoneMatch = En::PolicyRuleType::AllowExecution;
    row.PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::AllowExecution;
    row.PolicyTypeIfAgentNoneOperational = En::PolicyRuleType::AllowExecution;
    row.SendReportsFor = En::SendReportsFor::AllEvents;
    row.MinimumReportingIntervalSeconds = 7200;
    row.EventsAggregationStart = std::time(nullptr) - 60;
    row.RequestedLockdownMode = En::ClientLockdownMode::Disabled;
    return row;
}

struct HashRule {
    std::wstring hash;
    En::PolicyRuleType type;
    En::ExtendedTrust trust = En::ExtendedTrust::Undefined;
};

// One user's row and hash rules, each rule in a list of its own.
bool writeUser(VL::Store::MainStoreWriter& writer, const Ent::SettingsEntity& settings,
               const std::vector<HashRule>& rules) {
    auto row = std::make_unique<Ent::SettingsEntity>(settings);
    const std::int64_t settingsId = writer.addOrUpdateEntity(row);
    if (settingsId <= 0) return false;
    int n = 0;
    for (const HashRule& r : rules) {
        const std::wstring list = settings.UserUUID + L"-list-" + std::to_wstring(++n);
        auto listRow = std::make_unique<Ent::ListsEntity>(Ent::ListsEntity{0, settingsId, list});
        const std::int64_t listId = writer.addOrUpdateEntity(listRow);
        auto entry = std::make_unique<Ent::HashListsEntity>(Ent::HashListsEntity{0, settingsId, r.hash, listId});
        if (listId <= 0 || writer.addOrUpdateEntity(entry) <= 0) return false;
        auto rule = std::make_unique<Ent::PolicyRulesEntity>();
        rule->UserUUID = settings.UserUUID;
        rule->PolicyRulePriority = n;
        rule->PolicyRuleUUID = settings.UserUUID + L"-rule-" + std::to_wstring(n);
        rule->PolicyRuleType = r.type;
        rule->PolicyRuleAppliesTo = {list};
        rule->PolicyRuleListType = En::PolicyRuleListType::Sha1List;
        rule->ExtendedTrust = r.trust;
        rule->RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Undefined;
        if (writer.addOrUpdateEntity(rule) <= 0) return false;
    }
    return true;
}

// The service's main store before it starts: each user's row with its rules.
bool writePolicy(const fs::path& file, const std::vector<std::pair<Ent::SettingsEntity, std::vector<HashRule>>>& users) {
    fs::create_directories(file.parent_path());
    VL::Store::StoreLock lock;
    VL::Store::MainStore store(&::Logger::instance(), &lock, file.wstring());
    if (!store.initialize()) return false;
    bool written = true;
    {
        VL::Store::MainStoreWriter writer(store);
        for (const auto& [row, rules] : users) written = written && writeUser(writer, row, rules);
        written = written && writer.commit();
    }
    store.terminate();
    return written;
}

}  // namespace

TEST(OpenerScope, EachOpenerOfARootOnlyLibraryGetsItsOwnPolicysAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service, the driver and the test accounts need root";
    const std::string library = someLibrary();
    if (library.empty()) GTEST_SKIP() << "no libm where this test looks";
    VL::Test::KeelholdInstall world("200", VL::Test::KeelholdInstall::Hold::Machine, DeadlineMs);
    if (!world.unavailable.empty()) GTEST_SKIP() << world.unavailable;
    ASSERT_TRUE(world.problem.empty()) << world.problem;
    std::string why;
    const auto ann = VL::Test::TestAccount::create(why);
    ASSERT_NE(ann, nullptr) << why;
    const auto bob = VL::Test::TestAccount::create(why);
    ASSERT_NE(bob, nullptr) << why;

    // The fixtures, root's, on the local file system the agent's root lies on; both users reach them.
    const fs::path libs = world.services().path() / "libs";
    fs::create_directories(libs);
    for (fs::path p = libs; p != p.root_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    const fs::path probe = libs / "probe", trustedProbe = libs / "trusted-probe";
    markedCopy(VL_DLOPEN_PROBE, probe, "probe");
    markedCopy(VL_DLOPEN_PROBE, trustedProbe, "trusted probe");
    const fs::path everyone = libs / "libEveryone.so", split = libs / "libSplit.so", trusted = libs / "libTrusted.so",
                   passed = libs / "libPassed.so";
    for (const fs::path& lib : {everyone, split, trusted, passed}) markedCopy(library, lib, lib.filename().string());

    using Rule = En::PolicyRuleType;
    ASSERT_TRUE(writePolicy(world.install / "vl_data" / "VlAgentMain.db",
                            {{userRow(L"system-uuid", L"S-1-5-18", L"SYSTEM"), {}},
                             {userRow(L"ann-uuid", VL::Platform::Token::sidOfUid(ann->uid()), L"ann"),
                              {{hashOf(split), Rule::DenyExecution},
                               {hashOf(trusted), Rule::DenyExecution},
                               {hashOf(passed), Rule::DenyExecution},
                               {hashOf(trustedProbe), Rule::AllowExecution, En::ExtendedTrust::TrustLevelMedium}}},
                             {userRow(L"bob-uuid", VL::Platform::Token::sidOfUid(bob->uid()), L"bob"),
                              {{hashOf(passed), Rule::DenyExecution}}}}))
        << "the policy was not written into the service's store";

    const auto adapterStarts = [&] {
        const std::string log = world.log();
        std::size_t n = 0;
        for (auto at = log.find("DriverAdapter starts to handle driver events."); at != std::string::npos;
             at = log.find("DriverAdapter starts to handle driver events.", at + 1))
            ++n;
        return n;
    };
    std::string out;
    ASSERT_EQ(world.setup({"--mode", "SVC", "--c", world.program.string()}, &out), 0) << out;
    ASSERT_EQ(world.setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(world.waitForState(Svc::State::Running));
    ASSERT_TRUE(eventually([&] { return adapterStarts() == 1; }, 60s)) << world.log();

    // dlopen of `lib` by the account's program; its exit code (-1: it did not end in time).
    const auto load = [&](const VL::Test::TestAccount& account, const fs::path& lib, const fs::path& program) {
        VL::Test::AccountProcess run(account, {program.string()}, {"VL_PROBE_LIBRARY=" + lib.string()});
        if (!run.wait(30s)) return -1;
        return run.exitCode;
    };
    // Requests for the file that the service answered, in the driver's record.
    const auto answered = [&](const fs::path& lib) {
        const auto verdicts = driverCommand(world.driverControl, {{"op", "verdicts"}});
        std::size_t n = 0;
        if (!verdicts.is_object()) return n;
        for (const auto& v : verdicts["verdicts"]) {
            if (v.value("matched", false) && endsWith(v.value("path", std::string()), "\\" + lib.filename().string()))
                ++n;
        }
        return n;
    };

    // Allowed by every policy: judged once, then the kernel answers every opener.
    EXPECT_EQ(load(*ann, everyone, probe), 0);
    EXPECT_EQ(load(*bob, everyone, probe), 0);
    EXPECT_EQ(load(*ann, everyone, probe), 0);
    EXPECT_EQ(answered(everyone), 1u) << "a later open of a library every policy allows reached the service";

    // Allowed for bob, who opens it first; denied for ann afterwards; bob is asked for again.
    EXPECT_EQ(load(*bob, split, probe), 0);
    EXPECT_EQ(load(*ann, split, probe), Refused);
    const std::size_t splitAsked = answered(split);
    EXPECT_EQ(load(*bob, split, probe), 0);
    EXPECT_EQ(answered(split), splitAsked + 1);

    // Allowed for ann's process that inherits trust from its image; ann's other process is refused.
    EXPECT_EQ(load(*ann, trusted, trustedProbe), 0);
    EXPECT_EQ(load(*ann, trusted, probe), Refused);

    // The service stopped: the driver lets the open pass on its own, and keeps nothing of it.
    const auto record = Svc::Files::readStatus(VL::Test::KeelholdInstall::Name);
    ASSERT_TRUE(record && record->supervisorPid > 0);
    ASSERT_EQ(::kill(record->supervisorPid, SIGTERM), 0);
    ASSERT_TRUE(world.waitForState(Svc::State::Stopped, 60s));
    EXPECT_EQ(load(*bob, passed, probe), 0);
    ASSERT_EQ(world.setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(world.waitForState(Svc::State::Running));
    ASSERT_TRUE(eventually([&] { return adapterStarts() == 2; }, 60s)) << world.log();
    EXPECT_EQ(load(*ann, passed, probe), Refused);
    EXPECT_EQ(load(*bob, passed, probe), Refused);

    const auto verdicts = driverCommand(world.driverControl, {{"op", "verdicts"}});
    EXPECT_TRUE(verdicts.is_object() && verdicts["expired"].empty()) << "a request waited for the driver's deadline";
    const auto again = Svc::Files::readStatus(VL::Test::KeelholdInstall::Name);
    if (again && again->supervisorPid > 0) ::kill(again->supervisorPid, SIGTERM);
    EXPECT_TRUE(world.waitForState(Svc::State::Stopped, 60s));
}
