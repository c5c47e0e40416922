/*
 * Gives a test a small policy setup to decide against. The add helpers write rows into the stores,
 * and decide, decideAsService and decideThrough run the evaluator over them and collect its answer
 * in a Decision. Main-store rows pass through withMain, which commits each one on its own unless
 * beginBatch has opened a shared write that commitBatch must finish. Settings come first, since
 * lists and hashes carry the settings row id, while rules, paths and certificates name their user
 * by uuid. For tests under concurrency, fourWorkersWhile runs decisions on several threads during
 * commits.
 */
#pragma once
// Real main, scan and monitor stores on private files, with helpers that write a user's
// policy into them, and one policy decision run over readers of their current versions.
#include "Keelhold/PolicyEvaluator/PolicyEvaluator.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/StoreFixture.h"

namespace VL::Test {

namespace PE = VL::PolicyEvaluator;

inline const std::wstring kUser = L"user-uuid";
inline const std::wstring kUserSid = L"S-1-22-1-1000";
inline const std::wstring kSystemUuid = L"system-uuid";

// Pads n with zeros to 40 uppercase hex digits, the length of a SHA-1, so 255 becomes 38 zeros
// followed by FF. The 48 characters of the buffer leave room for the terminator.
inline std::wstring hashOf(int n)
{
    wchar_t buffer[48];
    std::swprintf(buffer, 48, L"%040X", n);
    return buffer;
}

// The evaluator gets extendedTrust and decisionType still holding -2, so finding -2 there
// afterwards points to a value it did not set. result is overwritten by its return value.
struct Decision {
    std::int32_t result = -2;
    std::wstring ruleUuid;
    std::wstring ruleMessage;
    std::wstring policyUuid;
    std::wstring policyDescription;
    std::int32_t extendedTrust = -2;
    std::int32_t decisionType = -2;
    std::int64_t settingsId = 0;
};

// The defaults make a deny rule of priority 10 for kUser on a SHA-1 list, so a test names only
// what it varies. appliesTo starts empty and has to be filled with list uuids for the rule to
// refer to a list.
struct RuleSpec {
    std::wstring uuid;
    std::int32_t priority = 10;
    En::PolicyRuleType type = En::PolicyRuleType::DenyExecution;
    En::PolicyRuleListType listType = En::PolicyRuleListType::Sha1List;
    std::vector<std::wstring> appliesTo;
    En::ExtendedTrust trust = En::ExtendedTrust::Undefined;
    En::RequiredFileSignatureValidity validity = En::RequiredFileSignatureValidity::Undefined;
    // -1 is neither yes nor no. For a trusted but expired signature SignatureEvaluator answers
    // under -1 as it does under 1, and only 0 makes the expiry count.
    std::int32_t validWhenExpired = -1;
    std::wstring user = kUser;
    std::wstring message;  // empty: "message of <uuid>"
};

class PolicyWorld : public StoreFixture {
protected:
    void SetUp() override { freshStores(); }

    // Empty stores: opened once, emptied for every further case (opening costs far more).
    void freshStores()
    {
        // A batch left open still holds a writer on main, so it is dropped before another writer
        // is made below.
        _batch.reset();
        // GoogleTest builds a new fixture object for each test, so SetUp finds main null and opens
        // the stores. The emptying part below runs when a test calls freshStores again for a
        // further case.
        if (!main) {
            main = makeStore<VL::Store::MainStore>("main.db");
            scan = makeStore<VL::Store::ScanStore>("scan.db");
            monitor = makeStore<VL::Store::MonitorStore>("monitor.db");
            return;
        }
        {
            VL::Store::MainStoreWriter w(*main);
            // Deleting from a table that is already empty may give 0, so only a negative count is
            // a failure.
            EXPECT_GE(w.deleteAll<E::HashListsEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::ListsEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::PathListsEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::CertificateListsEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::PolicyRulesEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::SettingsEntity>(), 0);
            EXPECT_TRUE(w.commit());
        }
        {
            VL::Store::ScanStoreWriter w(*scan);
            EXPECT_GE(w.deleteAll<E::InventoryEntity>(), 0);
            EXPECT_TRUE(w.commit());
        }
        VL::Store::MonitorStoreWriter w(*monitor);
        EXPECT_GE(w.deleteAll<E::TrustedHashesEntity>(), 0);
        EXPECT_TRUE(w.commit());
    }

    // The two fallbacks differ on purpose of telling them apart: no matching rule reports as
    // allow, new content while offline reports as deny. Nothing is stored until the row goes to
    // addSettings, so a test can change fields first.
    static E::SettingsEntity userRow()
    {
        E::SettingsEntity s;
        s.UserUUID = kUser;
        s.UserSID = kUserSid;
        s.UserName = L"ann";
        s.MachineUUID = L"machine-uuid";
        s.ServerHost = L"https://srv:8443/vlserver/level-0/mime-api/";   // the API base, as the service stores it
        s.ClientState = En::ClientState::NeverConnected;
        s.PolicyUUID = L"policy-uuid";
        s.PolicyDescription = L"Policy of ann";
        s.PolicyTypeIfNoneMatch = En::PolicyRuleType::ReportExecutionAsAllow;
        s.ReportNoneMatchAsPolicyRuleUUID = L"none-match-rule";
        s.PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::ReportExecutionAsDeny;
        return s;
    }
    // Lockdown is requested but IsLockdownEnabled is false; a test that needs it in force sets the
    // flag before calling addSettings.
    static E::SettingsEntity systemRow()
    {
        E::SettingsEntity s;
        s.UserUUID = kSystemUuid;
        s.UserSID = L"S-1-5-18";
        s.UserName = L"SYSTEM";
        s.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
        s.ReportLockdownAsPolicyRuleUUID = L"lockdown-rule";
        s.IsLockdownEnabled = false;
        return s;
    }

    // Runs fn on the open batch write, or on a write of its own that it commits.
    template <class Fn>
    auto withMain(Fn fn)
    {
        // On an open batch nothing is committed here. fn must return a value, because the other
        // path keeps it in a variable across the commit; that is why helpers without a result
        // return 0.
        if (_batch) {
            return fn(*_batch);
        }
        VL::Store::MainStoreWriter w(*main);
        auto result = fn(w);
        EXPECT_TRUE(w.commit());
        return result;
    }
    // Every main-store row added until commitBatch goes into one write.
    void beginBatch() { _batch = std::make_unique<VL::Store::MainStoreWriter>(*main); }
    // Needs a beginBatch before it, as _batch is dereferenced unchecked. After the reset, later
    // rows are again committed one by one.
    void commitBatch()
    {
        EXPECT_TRUE(_batch->commit());
        _batch.reset();
    }

    // Stores a copy, so the caller's row stays as it was and can be varied and added again. The
    // returned row id is what addList and addHash take as settingsId.
    std::int64_t addSettings(const E::SettingsEntity& row)
    {
        return withMain([&](VL::Store::MainStoreWriter& w) {
            auto copy = std::make_unique<E::SettingsEntity>(row);
            const auto id = w.addOrUpdateEntity(copy);
            EXPECT_GT(id, 0);
            return id;
        });
    }
    // A list of the user; its row id.
    std::int64_t addList(std::int64_t settingsId, const std::wstring& listUuid)
    {
        return withMain([&](VL::Store::MainStoreWriter& w) {
            auto row = std::make_unique<E::ListsEntity>(E::ListsEntity{0, settingsId, listUuid});
            const auto id = w.addOrUpdateEntity(row);
            EXPECT_GT(id, 0);
            return id;
        });
    }
    // listId is the row id that addList returned, not the uuid of the list, so the order is
    // addSettings, addList, addHash.
    void addHash(std::int64_t settingsId, std::int64_t listId, const std::wstring& hash)
    {
        withMain([&](VL::Store::MainStoreWriter& w) {
            auto row = std::make_unique<E::HashListsEntity>(E::HashListsEntity{0, settingsId, hash, listId});
            EXPECT_GT(w.addOrUpdateEntity(row), 0);
            return 0;
        });
    }
    // The rule is tied to its user by uuid and to its lists by the uuids in appliesTo, so no row
    // ids are needed.
    void addRule(const RuleSpec& wanted)
    {
        E::PolicyRulesEntity r;
        r.UserUUID = wanted.user;
        r.PolicyRulePriority = wanted.priority;
        r.PolicyRuleUUID = wanted.uuid;
        r.PolicyRuleType = wanted.type;
        r.PolicyRuleAppliesTo = wanted.appliesTo;
        r.PolicyRuleListType = wanted.listType;
        r.ExtendedTrust = wanted.trust;
        r.RequiredFileSignatureValidity = wanted.validity;
        r.FileSignatureValidWhenExpired = wanted.validWhenExpired;
        r.PolicyRuleMessage = wanted.message.empty() ? L"message of " + wanted.uuid : wanted.message;
        withMain([&](VL::Store::MainStoreWriter& w) {
            auto row = std::make_unique<E::PolicyRulesEntity>(r);
            EXPECT_GT(w.addOrUpdateEntity(row), 0);
            return 0;
        });
    }
    // The entry names its list by uuid and belongs to kUser, so it takes no id from addSettings or
    // addList.
    void addPath(const std::wstring& listUuid, const std::wstring& pattern)
    {
        withMain([&](VL::Store::MainStoreWriter& w) {
            auto row = std::make_unique<E::PathListsEntity>(E::PathListsEntity{0, kUser, pattern, listUuid});
            EXPECT_GT(w.addOrUpdateEntity(row), 0);
            return 0;
        });
    }
    void addCertificate(const std::wstring& listUuid, const std::wstring& pattern)
    {
        withMain([&](VL::Store::MainStoreWriter& w) {
            auto row = std::make_unique<E::CertificateListsEntity>(E::CertificateListsEntity{0, kUser, pattern, listUuid});
            EXPECT_GT(w.addOrUpdateEntity(row), 0);
            return 0;
        });
    }
    // Goes to the monitor store in a write of its own, which an open main-store batch neither
    // delays nor includes.
    void addTrusted(const std::wstring& hash, const std::wstring& ruleUuid, En::ExtendedTrust trust)
    {
        VL::Store::MonitorStoreWriter w(*monitor);
        auto row = std::make_unique<E::TrustedHashesEntity>(E::TrustedHashesEntity{0, hash, ruleUuid, trust});
        EXPECT_GT(w.addOrUpdateEntity(row), 0);
        EXPECT_TRUE(w.commit());
    }
    void addInventory(const std::wstring& hash)
    {
        VL::Store::ScanStoreWriter w(*scan);
        auto row = std::make_unique<E::InventoryEntity>();
        row->Hash = hash;
        row->FileSize = 10;
        // This writer answers with a key that is tested for being empty, not with a numeric row id
        // as the other two stores do.
        EXPECT_FALSE(w.addOrUpdateEntity(row).empty());
        EXPECT_TRUE(w.commit());
    }
    // The agent's "ServerHost", from which the one-file question's address is built.
    static void setServerHost(const std::wstring& host)
    {
        // The value lives in the registry, outside the three stores, so freshStores does not reset
        // it. A failed ASSERT_TRUE leaves only this function, not the calling test.
        ASSERT_TRUE(VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                                       L"ServerHost", VL::Platform::Registry::Value::string(host)));
    }

    // Without a lister of its own a test sees just the drive C:, so path rules do not depend on
    // the drives of the machine it runs on.
    Decision decide(PE::PolicyQuery query, PE::PolicyEvaluatorImpl::PathEvaluator::DriveLister drives = {})
    {
        if (!drives) {
            drives = [] { return std::vector<VL::Platform::DriveInfo>{{L"C:", L"", 3}}; };
        }
        return decideWith(std::move(query), std::move(drives));
    }
    // As the service decides: the drives from the platform's table of the current user.
    Decision decideAsService(PE::PolicyQuery query) { return decideWith(std::move(query), {}); }
    // Through the given main-store reader; without `drives`, with the service's drive table.
    Decision decideThrough(VL::Store::MainStoreReader& m, PE::PolicyQuery query,
                           PE::PolicyEvaluatorImpl::PathEvaluator::DriveLister drives)
    {
        // Opened anew for each call, so a caller that reuses m holds only the main store at one
        // version.
        VL::Store::ScanStoreReader s(*scan, false);
        VL::Store::MonitorStoreReader o(*monitor, false);
        PE::UserEnvironment environment(VL::Platform::Token::ofCurrentProcess());
        // An empty lister selects the constructor without one. The callback runs the work it is
        // given at once, on the calling thread.
        PE::PolicyEvaluator evaluator = drives ? PE::PolicyEvaluator([](const std::function<void()>& fn) { fn(); },
                                                                     environment, drives)
                                               : PE::PolicyEvaluator([](const std::function<void()>& fn) { fn(); },
                                                                     environment);
        Decision d;
        d.result = evaluator.queryProcessExecutionStatus(m, s, o, query, d.ruleUuid, d.ruleMessage, d.policyUuid,
                                                         d.policyDescription, d.extendedTrust, d.decisionType);
        // Taken from the query after the evaluator has returned, not before.
        d.settingsId = query.settingsId;
        return d;
    }

    // Four workers decide while `commits` runs on this thread: each round a worker takes a
    // main-store reader of its own and `round` says whether its decisions were the ones that
    // version's rows give. The rounds done, and the wrong ones.
    struct Rounds {
        int done = 0;
        int wrong = 0;
    };
    // Each worker stops after roundsEach rounds or once commits has returned, so with 50 rounds
    // each done is at most 200 and may be less. round is shared by the four threads and must allow
    // calls at the same time.
    static Rounds fourWorkersWhile(int roundsEach, const std::function<bool(VL::Store::MainStoreReader&)>& round,
                                   const std::function<void()>& commits, VL::Store::MainStore& store)
    {
        std::atomic<bool> finished{false};
        std::atomic<int> done{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&] {
                for (int n = 0; n < roundsEach && !finished.load(); ++n) {
                    // A new reader in each round lets later rounds see what commits has written
                    // meanwhile.
                    VL::Store::MainStoreReader m(store, false);
                    if (!round(m)) {
                        ++wrong;
                    }
                    ++done;
                }
            });
        }
        commits();
        // Set only after commits returns, and the joins come before the counters are read, since
        // the workers hold references to these locals.
        finished = true;
        for (auto& w : workers) {
            w.join();
        }
        return {done.load(), wrong.load()};
    }

private:
    // Opens the main-store reader at the moment of the decision, so rows committed before the call
    // count.
    Decision decideWith(PE::PolicyQuery query, PE::PolicyEvaluatorImpl::PathEvaluator::DriveLister drives)
    {
        VL::Store::MainStoreReader m(*main, false);
        return decideThrough(m, std::move(query), std::move(drives));
    }

protected:
    std::unique_ptr<VL::Store::MainStore> main;
    std::unique_ptr<VL::Store::ScanStore> scan;
    std::unique_ptr<VL::Store::MonitorStore> monitor;

private:
    // Declared after main, so a batch still open when the test ends is destroyed before the store
    // it writes to.
    std::unique_ptr<VL::Store::MainStoreWriter> _batch;
};

}  // namespace VL::Test
