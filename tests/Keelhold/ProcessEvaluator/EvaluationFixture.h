/*
 * Gives tests a complete world to evaluate process events in. TestStores opens its stores in a
 * temporary folder and registers them as the defaults, so an evaluation reads the rows a test has
 * added. A test adds the user's row first, then hash rules with the id that addUser returned or
 * path rules with the user's UUID, runs an event, and reads the recorded trust back through
 * trustedHashes. The free functions write images, hash them and turn Linux paths into the NT form
 * that events carry.
 */
#pragma once
// Real stores of the three databases as the process-wide defaults, rows to fill them, every
// log line captured, and small helpers for image files.
#include "support/LogLines.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/TempDir.h"

namespace VL::Test {

// What the evaluation of one request answered, run on the calling thread.
struct Answered {
    // Counted rather than flagged, so a test can tell a missing answer (0) and a repeated one (2)
    // from exactly one.
    int calls = 0;
    bool blocked = false;
};

inline Answered judgeNow(VL::ProcessProvider::ProcessEvent& event)
{
    Answered answered;
    event.reply = [&](const VL::ProcessProvider::PROCESS_IDENTIFIER&, bool block, const VL::ProcessProvider::ReplyEvent&) {
        ++answered.calls;
        answered.blocked = block;
        // Tells the evaluation that the verdict was accepted; false would mean that the producer
        // refused it.
        return true;
    };
    VL::ProcessEvaluator::ProcessManager::eventWorker(event);
    return answered;
}

namespace Ent = VL::DBAdapter::Entities;
namespace En = VL::Enums;

class TestStores {
public:
    TestStores()
        : main(make<VL::Store::MainStore>("main.db")),
          scan(make<VL::Store::ScanStore>("scan.db")),
          monitor(make<VL::Store::MonitorStore>("monitor.db"))
    {
        // The defaults are plain pointers and the unique_ptr members keep ownership, so they are
        // valid only while this object lives. A second TestStores would take over as the default.
        VL::Store::MainStore::setDefaultStore(main.get());
        VL::Store::ScanStore::setDefaultStore(scan.get());
        VL::Store::MonitorStore::setDefaultStore(monitor.get());
    }

    // The SYSTEM user's row (root's processes count as SYSTEM): control on, none-match allows,
    // every event reported, never connected (no server question).
    static Ent::SettingsEntity systemUser()
    {
        Ent::SettingsEntity s;
        s.UserUUID = L"system-uuid";
        s.UserSID = L"S-1-5-18";
        s.UserName = L"SYSTEM";
        s.UserDomain = L"NT AUTHORITY";
        s.MachineUUID = L"machine-uuid";
        s.IsVLEnabled = true;
        s.ClientState = En::ClientState::NeverConnected;
        s.PolicyUUID = L"policy-uuid";
        s.PolicyDescription = L"test policy";
        s.PolicyTypeIfNoneMatch = En::PolicyRuleType::AllowExecution;
        s.PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::AllowExecution;
        s.PolicyTypeIfAgentNoneOperational = En::PolicyRuleType::AllowExecution;
        s.ReportNoneMatchAsPolicyRuleUUID = L"none-match-rule";
        s.SendReportsFor = En::SendReportsFor::AllEvents;
        s.MinimumReportingIntervalSeconds = 7200;
        s.EventsAggregationStart = 0;
        s.RequestedLockdownMode = En::ClientLockdownMode::Disabled;
        return s;
    }

    // Returns the row's id, which addHashRule needs as settingsId. The checks are EXPECT because
    // ASSERT can only be used in functions returning void.
    std::int64_t addUser(const Ent::SettingsEntity& settings)
    {
        VL::Store::MainStoreWriter writer(*main);
        auto row = std::make_unique<Ent::SettingsEntity>(settings);
        const std::int64_t id = writer.addOrUpdateEntity(row);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(writer.commit());
        return id;
    }

    // A SHA-1 list rule of the user holding `hash`.
    void addHashRule(std::int64_t settingsId, const std::wstring& userUuid, const std::wstring& ruleUuid,
                     En::PolicyRuleType type, En::ExtendedTrust trust, const std::wstring& hash)
    {
        // List, entry and rule are written in one commit, so a reader never meets a rule whose
        // list is still empty. A failing ASSERT leaves this function before the commit, but not
        // the calling test.
        VL::Store::MainStoreWriter writer(*main);
        auto list = std::make_unique<Ent::ListsEntity>(Ent::ListsEntity{0, settingsId, L"list-" + ruleUuid});
        const std::int64_t listId = writer.addOrUpdateEntity(list);
        ASSERT_GT(listId, 0);
        // The entry points to its list by row id, while the rule below finds the same list by
        // name: "rule-deny" belongs to "list-rule-deny". Both links must agree or the rule covers
        // no hash.
        auto entry = std::make_unique<Ent::HashListsEntity>(Ent::HashListsEntity{0, settingsId, hash, listId});
        ASSERT_GT(writer.addOrUpdateEntity(entry), 0);
        auto rule = std::make_unique<Ent::PolicyRulesEntity>();
        rule->UserUUID = userUuid;
        rule->PolicyRulePriority = ++_rules;  // one rule per priority
        rule->PolicyRuleUUID = ruleUuid;
        rule->PolicyRuleType = type;
        rule->PolicyRuleAppliesTo = {L"list-" + ruleUuid};
        rule->PolicyRuleListType = En::PolicyRuleListType::Sha1List;
        rule->ExtendedTrust = trust;
        rule->RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Undefined;
        rule->PolicyRuleMessage = L"message of " + ruleUuid;
        ASSERT_GT(writer.addOrUpdateEntity(rule), 0);
        ASSERT_TRUE(writer.commit());
    }

    // A path list rule of the user over the paths the regular expression `pattern` matches.
    void addPathRule(const std::wstring& userUuid, const std::wstring& ruleUuid, En::PolicyRuleType type,
                     const std::wstring& pattern)
    {
        VL::Store::MainStoreWriter writer(*main);
        // Path entries hang on the user's UUID instead of a settings id, and are tied to the rule
        // by the shared name "paths-" plus ruleUuid.
        auto path = std::make_unique<Ent::PathListsEntity>(Ent::PathListsEntity{0, userUuid, pattern, L"paths-" + ruleUuid});
        ASSERT_GT(writer.addOrUpdateEntity(path), 0);
        auto rule = std::make_unique<Ent::PolicyRulesEntity>();
        rule->UserUUID = userUuid;
        rule->PolicyRulePriority = ++_rules;
        rule->PolicyRuleUUID = ruleUuid;
        rule->PolicyRuleType = type;
        rule->PolicyRuleAppliesTo = {L"paths-" + ruleUuid};
        rule->PolicyRuleListType = En::PolicyRuleListType::PathList;
        rule->ExtendedTrust = En::ExtendedTrust::Undefined;
        rule->RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Undefined;
        rule->PolicyRuleMessage = L"message of " + ruleUuid;
        ASSERT_GT(writer.addOrUpdateEntity(rule), 0);
        ASSERT_TRUE(writer.commit());
    }

    // Copies the rows out, so the result stays usable after the reader is gone.
    std::vector<Ent::TrustedHashesEntity> trustedHashes() const
    {
        VL::Store::MonitorStoreReader reader(*monitor, false);
        std::vector<Ent::TrustedHashesEntity> rows;
        for (const auto& row : reader.select<Ent::TrustedHashesEntity>()) rows.push_back(*row);
        return rows;
    }

    // The order of these members matters: make() uses dir and lock while the stores are being
    // constructed, and destruction in reverse closes the stores before the lock and the folders go
    // away.
    PrivateRoot root;
    TempDir dir;
    VL::Store::StoreLock lock;
    std::unique_ptr<VL::Store::MainStore> main;
    std::unique_ptr<VL::Store::ScanStore> scan;
    std::unique_ptr<VL::Store::MonitorStore> monitor;

private:
    // Last priority given out, shared by hash and path rules: the first rule added gets 1, the
    // next 2, whatever their kinds.
    std::int32_t _rules = 0;

    template <class Store>
    std::unique_ptr<Store> make(const std::string& file)
    {
        // Short waits, so that a busy store or a reader left open does not hold up a test for
        // long.
        VL::Store::StoreTimings timings;
        timings.openRetryPause = std::chrono::milliseconds(10);
        timings.busyRetryPause = std::chrono::milliseconds(10);
        timings.terminateReaderWait = std::chrono::milliseconds(300);
        auto store = std::make_unique<Store>(&Logger::instance(), &lock, ::fromUtf8((dir / file).string()), timings);
        EXPECT_TRUE(store->initialize());
        return store;
    }
};

// "/a/b" -> "\Device\HarddiskVolume1\a\b" (the whole tree is drive C:).
inline std::wstring ntPath(const std::filesystem::path& linuxPath)
{
    std::wstring text = L"\\Device\\HarddiskVolume1" + ::fromUtf8(linuxPath.string());
    for (auto& c : text)
        if (c == L'/') c = L'\\';
    return text;
}

// A file that starts like an executable image, distinct per tag.
inline void writeImage(const std::filesystem::path& path, const std::string& tag)
{
    // A different tag gives a different hash, so a hash rule for one image leaves the others
    // alone. The stream closes with this statement, and hashOf may follow at once.
    std::ofstream(path, std::ios::binary) << "MZ image " << tag;
}

// Uses the product's own hashing, so the text has the form that the evaluation looks up in rules.
// Widening it character by character is enough because a hash in text form is plain ASCII.
inline std::wstring hashOf(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string hash;
    VL::ProcessProvider::Process::hashFileContents(fd, hash);
    ::close(fd);
    return std::wstring(hash.begin(), hash.end());
}

}  // namespace VL::Test
