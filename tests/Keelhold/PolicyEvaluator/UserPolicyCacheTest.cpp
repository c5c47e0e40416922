#include "Keelhold/PolicyEvaluator/UserPolicyCache.h"

#include "PolicyWorld.h"

#include <atomic>
#include <thread>

namespace {

using namespace VL::Test;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::UserPolicyCache;

class UserPolicyCacheTest : public PolicyWorld {
protected:
    void SetUp() override
    {
        PolicyWorld::SetUp();
        UserPolicyCache::clear();
    }
    void TearDown() override { UserPolicyCache::clear(); }

    // The rule deciding `path`, through the given main-store reader.
    std::wstring ruleFor(VL::Store::MainStoreReader& m, const std::wstring& path)
    {
        PE::PolicyQuery q;
        q.userUuid = kUser;
        q.fileHash = hashOf(7);
        q.filePath = path;
        return decideThrough(m, q, [] { return std::vector<VL::Platform::DriveInfo>{{L"C:", L"", 3}}; }).ruleUuid;
    }
    std::wstring ruleFor(const std::wstring& path)
    {
        VL::Store::MainStoreReader m(*main, false);
        return ruleFor(m, path);
    }

    // The user's policy: one path rule over one folder, in one commit.
    void policy(const std::wstring& rule, const std::wstring& folder)
    {
        beginBatch();
        withMain([](VL::Store::MainStoreWriter& w) {
            EXPECT_GE(w.deleteAll<E::PolicyRulesEntity>(), 0);
            EXPECT_GE(w.deleteAll<E::PathListsEntity>(), 0);
            return 0;
        });
        addPath(L"P-1", L"C:\\\\" + folder + L"\\\\.*");
        addRule({.uuid = rule, .listType = En::PolicyRuleListType::PathList, .appliesTo = {L"P-1"}});
        commitBatch();
    }
};

TEST_F(UserPolicyCacheTest, EveryReaderSeesTheRulesOfItsOwnVersion)
{
    addSettings(userRow());
    policy(L"old-rule", L"old");
    VL::Store::MainStoreReader old(*main, false);
    EXPECT_EQ(L"old-rule", ruleFor(old, L"C:\\old\\x.exe"));

    policy(L"new-rule", L"new");
    // Newer readers get the new rules and lists, in either order of asking.
    EXPECT_EQ(L"new-rule", ruleFor(L"C:\\new\\x.exe"));
    EXPECT_EQ(L"none-match-rule", ruleFor(L"C:\\old\\x.exe"));
    EXPECT_EQ(L"old-rule", ruleFor(old, L"C:\\old\\x.exe"));
    EXPECT_EQ(L"none-match-rule", ruleFor(old, L"C:\\new\\x.exe"));
    EXPECT_EQ(L"new-rule", ruleFor(L"C:\\new\\x.exe"));

    // A writer's own view holds its open write and is never kept for others.
    {
        VL::Store::MainStoreWriter w(*main);
        auto row = std::make_unique<E::PathListsEntity>(E::PathListsEntity{0, kUser, L"C:\\\\open\\\\.*", L"P-1"});
        ASSERT_GT(w.addOrUpdateEntity(row), 0);
        VL::Store::MainStoreReader view(*main, true);
        EXPECT_EQ(L"new-rule", ruleFor(view, L"C:\\open\\x.exe"));
    }  // not committed
    EXPECT_EQ(L"none-match-rule", ruleFor(L"C:\\open\\x.exe"));
    EXPECT_LE(UserPolicyCache::size(), UserPolicyCache::kMaxEntries);
}

TEST_F(UserPolicyCacheTest, AReopenedStoreIsNotTakenForItsEarlierSelf)
{
    // Version numbers start over when a store is opened again; the same number then names
    // other rows.
    addSettings(userRow());
    policy(L"before-rule", L"app");
    const std::int32_t version = main->currentVersion();
    EXPECT_EQ(L"before-rule", ruleFor(L"C:\\app\\x.exe"));

    main->terminate();
    ASSERT_TRUE(main->initialize());
    ASSERT_LE(main->currentVersion(), version);
    while (main->currentVersion() < version) {
        policy(L"after-rule", L"app");
    }
    ASSERT_EQ(version, main->currentVersion());
    EXPECT_EQ(L"after-rule", ruleFor(L"C:\\app\\x.exe"));
}

TEST_F(UserPolicyCacheTest, FourWorkersDecideWhileThePolicyChanges)
{
    addSettings(userRow());
    policy(L"rule-0", L"v0");
    const Rounds rounds = fourWorkersWhile(
        400,
        [&](VL::Store::MainStoreReader& m) {
            // What this version holds, read past the cache.
            const auto rules = m.selectFiltered<E::PolicyRulesEntity>(kUser);
            const auto paths = m.selectFiltered<E::PathListsEntity>(kUser);
            if (rules.size() != 1 || paths.size() != 1) {
                return false;
            }
            const std::wstring folder = rules[0]->PolicyRuleUUID.substr(5);  // "rule-<k>"
            return paths[0]->Path == L"C:\\\\v" + folder + L"\\\\.*" &&
                   ruleFor(m, L"C:\\v" + folder + L"\\x.exe") == rules[0]->PolicyRuleUUID &&
                   ruleFor(m, L"C:\\v" + folder + L"x\\x.exe") == L"none-match-rule";
        },
        [&] {
            for (int k = 1; k <= 40; ++k) {
                policy(L"rule-" + std::to_wstring(k), L"v" + std::to_wstring(k));
            }
        },
        *main);
    EXPECT_EQ(0, rounds.wrong);
    EXPECT_GT(rounds.done, 0);
    EXPECT_LE(UserPolicyCache::size(), UserPolicyCache::kMaxEntries);
}

}  // namespace

namespace {

TEST_F(UserPolicyCacheTest, CommitsOfOtherTablesKeepThePolicyAndAPolicyCommitReplacesIt)
{
    addSettings(userRow());
    policy(L"rule-1", L"one");
    auto policyNow = [&] {
        VL::Store::MainStoreReader m(*main, false);
        return UserPolicyCache::get(m, kUser);
    };
    const auto first = policyNow();
    EXPECT_EQ(first, policyNow());

    // A new owner's Settings row, trusted hashes, a scanner's run: new versions, same policy.
    E::SettingsEntity other = userRow();
    other.UserUUID = L"other";
    other.UserSID = L"S-1-22-1-2000";
    addSettings(other);
    addTrusted(hashOf(9), L"rule-1", En::ExtendedTrust::TrustLevelHigh);
    scan->advanceVersion();
    EXPECT_EQ(first, policyNow());
    EXPECT_EQ(L"rule-1", ruleFor(L"C:\\one\\x.exe"));

    // Any commit of the policy's tables, even one that leaves the rules as they were.
    policy(L"rule-1", L"one");
    EXPECT_NE(first, policyNow());
    EXPECT_EQ(L"rule-1", ruleFor(L"C:\\one\\x.exe"));
}

}  // namespace
