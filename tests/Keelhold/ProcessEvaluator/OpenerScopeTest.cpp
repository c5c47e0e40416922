// When a module's allow holds for whoever opens the file (the driver may then cache it): real
// stores, a real unprivileged account beside SYSTEM, each user's rules, environment, defaults
// and lockdown; then what the evaluation of a module request sends with its verdict.
#include "EvaluationFixture.h"

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessEvaluator/OpenerScope.h"
#include "Keelhold/ProcessProvider/VerdictEpoch.h"
#include "Platform/Environment/UserEnvironmentBlock.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Text/Utf.h"
#include "Platform/Token/Token.h"
#include "support/TestAccount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <vector>

using VL::ProcessEvaluator::OpenerScope;
using VL::ProcessEvaluator::ProcessManager::PolicyAnswer;
using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;
using VL::Test::hashOf;
using VL::Test::ntPath;
namespace En = VL::Enums;
namespace Ent = VL::DBAdapter::Entities;

namespace {

using Rule = En::PolicyRuleType;
using Trust = En::ExtendedTrust;

// Forty hex digits, the length of a SHA-1. No file with this content is needed: the first two
// tests hand hash and path to the decision as plain text.
const std::wstring Hash = L"0123456789ABCDEF0123456789ABCDEF01234567";
// Written in the Windows form that the path rules are matched against; nothing has to exist there.
const std::wstring Library = L"C:\\opt\\lib\\libvl.so";

// The answer the request itself got, in the form that may hold for others: an allow by default,
// with the remaining fields as PolicyAnswer initialises them. Cases change one field at a time to
// show which ones rule it out.
PolicyAnswer plainAllow()
{
    PolicyAnswer a;
    a.ruleType = static_cast<std::int32_t>(Rule::AllowExecution);
    a.decisionType = static_cast<std::int32_t>(En::ActionDecisionType::DefaultAction);
    return a;
}

// A hash-list rule of a policy: its own list, holding `hashes`.
struct HashRule {
    // Also names the rule's list, which is stored as "list-" followed by this text.
    std::wstring uuid;
    Rule type;
    // May be empty; the list row is then written without entries.
    std::vector<std::wstring> hashes;
};
using Policy = std::vector<HashRule>;

// SYSTEM and the account as users of the stores, without a policy (no server question) unless
// a case gives one; no rules.
class World {
public:
    // Builds the two users that the cases start from. With neither rules nor a policy they are
    // alike to the decision, so a setup only has to add the one thing its case is about.
    explicit World(const VL::Test::TestAccount& account)
    {
        auto system = VL::Test::TestStores::systemUser();
        system.PolicyUUID.clear();
        systemId = stores.addUser(system);
        auto user = VL::Test::TestStores::systemUser();
        user.UserUUID = L"ann-uuid";
        // Derived from the real uid, which ties the row to an account that exists on the machine
        // and whose environment can therefore be had.
        user.UserSID = VL::Platform::Token::sidOfUid(account.uid());
        user.UserName = VL::Platform::Text::fromUtf8(account.name());
        user.UserDomain = L"VLTEST";
        user.PolicyUUID.clear();
        annId = stores.addUser(user);
        ann = user;
        // With the stored id in the copy, a later annRow writes to this row instead of adding a
        // second user.
        ann.SettingsID = annId;
    }

    // Changes the account's row.
    void annRow(const std::function<void(Ent::SettingsEntity&)>& change)
    {
        // Works on the copy kept here, so changes from several calls add up. A change made to the
        // row by another way would be overwritten by the next call.
        change(ann);
        stores.addUser(ann);
    }
    void systemRow(const std::function<void(Ent::SettingsEntity&)>& change)
    {
        // No copy of SYSTEM's row is kept, so it is read back by its well-known SID, changed and
        // stored again. That keeps the fields an earlier call has set.
        VL::Store::MainStoreReader reader(*stores.main, false);
        auto row = reader.selectSettingsEntityByUUIDOrSID(L"S-1-5-18");
        ASSERT_TRUE(row);
        change(*row);
        stores.addUser(*row);
    }
    // A user whose account this machine does not have.
    std::int64_t addGhost()
    {
        auto ghost = VL::Test::TestStores::systemUser();
        ghost.UserUUID = L"ghost-uuid";
        // The last part is a uid far above those that useradd hands out. The other invented users
        // count up from 3000000000 and 3100000000, so the ranges do not meet.
        ghost.UserSID = L"S-1-22-1-3999999999";
        ghost.UserName = L"ghost";
        ghost.UserDomain = L"VLTEST";
        ghost.PolicyUUID.clear();
        return stores.addUser(ghost);
    }
    void addPathRule(std::int64_t settingsId, const std::wstring& userUuid, const std::wstring& ruleUuid, Rule type,
                     const std::wstring& pattern)
    {
        // A path rule takes three rows: the list, the pattern in it and the rule that applies to
        // it. They are joined by the text "list-" plus the rule's name, which must be the same in
        // all three. They are committed together, so no reader finds a rule without its list.
        VL::Store::MainStoreWriter writer(*stores.main);
        auto list = std::make_unique<Ent::ListsEntity>(Ent::ListsEntity{0, settingsId, L"list-" + ruleUuid});
        ASSERT_GT(writer.addOrUpdateEntity(list), 0);
        auto path = std::make_unique<Ent::PathListsEntity>(Ent::PathListsEntity{0, userUuid, pattern, L"list-" + ruleUuid});
        ASSERT_GT(writer.addOrUpdateEntity(path), 0);
        auto rule = std::make_unique<Ent::PolicyRulesEntity>();
        rule->UserUUID = userUuid;
        rule->PolicyRulePriority = 1;
        rule->PolicyRuleUUID = ruleUuid;
        rule->PolicyRuleType = type;
        rule->PolicyRuleAppliesTo = {L"list-" + ruleUuid};
        rule->PolicyRuleListType = En::PolicyRuleListType::PathList;
        rule->ExtendedTrust = Trust::Undefined;
        rule->RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Undefined;
        ASSERT_GT(writer.addOrUpdateEntity(rule), 0);
        ASSERT_TRUE(writer.commit());
    }
    // `count` users without an account here, user i with PolicyUUID "policy-k" and a copy of
    // policies[k] (k = i % policies), rule r at priority r + 1; `change` may alter user i's row
    // or copy first. One commit.
    void addUsers(std::size_t count, const std::vector<Policy>& policies,
                  const std::function<void(std::size_t, Ent::SettingsEntity&, Policy&)>& change = {})
    {
        // There must be at least one policy, since the index is taken modulo their number. With
        // 100 users and three policies, policy 0 goes to users 0, 3, up to 99 (34 of them), and
        // policies 1 and 2 go to 33 users each.
        VL::Store::MainStoreWriter writer(*stores.main);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t k = i % policies.size();
            auto row = std::make_unique<Ent::SettingsEntity>(VL::Test::TestStores::systemUser());
            row->UserUUID = L"user-" + std::to_wstring(i);
            row->UserSID = L"S-1-22-1-" + std::to_wstring(3100000000u + i);
            row->UserName = L"user" + std::to_wstring(i);
            row->PolicyUUID = L"policy-" + std::to_wstring(k);
            // A copy for this user alone: a change to it leaves the other users of the same policy
            // as they were, which is how one odd row among like ones is made.
            Policy copy = policies[k];
            if (change) change(i, *row, copy);
            // Taken after the change has run, so that an altered name is used, and before the row
            // is handed to the writer. The rules below are stored under it.
            const std::wstring userUuid = row->UserUUID;
            const std::int64_t settingsId = writer.addOrUpdateEntity(row);
            ASSERT_GT(settingsId, 0);
            for (std::size_t r = 0; r < copy.size(); ++r) {
                const std::wstring list = L"list-" + copy[r].uuid;
                auto listRow = std::make_unique<Ent::ListsEntity>(Ent::ListsEntity{0, settingsId, list});
                // Hash entries point to their list by its id, unlike path entries, which use its
                // name. The list therefore has to be stored first.
                const std::int64_t listId = writer.addOrUpdateEntity(listRow);
                ASSERT_GT(listId, 0);
                for (const auto& hash : copy[r].hashes) {
                    auto entry =
                        std::make_unique<Ent::HashListsEntity>(Ent::HashListsEntity{0, settingsId, hash, listId});
                    ASSERT_GT(writer.addOrUpdateEntity(entry), 0);
                }
                auto rule = std::make_unique<Ent::PolicyRulesEntity>();
                rule->UserUUID = userUuid;
                // Rules keep the order they have in the policy: the first gets priority 1, the
                // second 2.
                rule->PolicyRulePriority = static_cast<std::int32_t>(r + 1);
                rule->PolicyRuleUUID = copy[r].uuid;
                rule->PolicyRuleType = copy[r].type;
                rule->PolicyRuleAppliesTo = {list};
                rule->PolicyRuleListType = En::PolicyRuleListType::Sha1List;
                rule->ExtendedTrust = Trust::Undefined;
                rule->RequiredFileSignatureValidity = En::RequiredFileSignatureValidity::Undefined;
                ASSERT_GT(writer.addOrUpdateEntity(rule), 0);
            }
        }
        ASSERT_TRUE(writer.commit());
    }
    void inventory(const std::wstring& hash)
    {
        // Marks the content as known to the machine. Cases use it to take the defaults for new
        // content and the question to the server out of play.
        VL::Store::ScanStoreWriter writer(*stores.scan);
        auto row = std::make_unique<Ent::InventoryEntity>();
        row->Hash = hash;
        row->FileSize = 1;
        writer.addOrUpdateEntity(row);
        ASSERT_TRUE(writer.commit());
    }
    void trusted(const std::wstring& hash, const std::wstring& rule, Trust trust)
    {
        // Records trust for a hash under the name of a rule, without putting the hash in that
        // rule's own list.
        VL::Store::MonitorStoreWriter writer(*stores.monitor);
        auto row = std::make_unique<Ent::TrustedHashesEntity>(Ent::TrustedHashesEntity{0, hash, rule, trust});
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        ASSERT_TRUE(writer.commit());
    }
    void lockdown(En::ClientLockdownMode mode)
    {
        // Set on SYSTEM's row alone; the account's row stays as it is.
        systemRow([mode](Ent::SettingsEntity& s) {
            s.IsLockdownEnabled = true;
            s.RequestedLockdownMode = mode;
        });
    }

    // Public, since the cases add hash rules and further users to the stores directly.
    VL::Test::TestStores stores;
    std::int64_t systemId = 0;
    std::int64_t annId = 0;
    Ent::SettingsEntity ann;
};

// One state of the stores and the expected decision. The members with initialisers are for the few
// cases that change the request itself rather than the stores.
struct Case {
    const char* name;
    std::function<void(World&)> setup;
    bool holds;
    // Alters the request's own answer before the decision; left empty, the answer stays a plain
    // allow.
    std::function<void(PolicyAnswer&)> own = {};
    bool underAnnsHome = false;   // the library lies in the account's profile folder
    std::wstring hash = Hash;
};

}  // namespace

// Each case gets a world of its own and calls the decision directly, without an evaluation. Most
// states come in pairs that differ in one point, so that a wrong result shows which condition is
// at fault.
TEST(OpenerScope, AnAllowHoldsOnlyWhenEveryPolicyGivesTheSamePlainAllow)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the account is made with useradd and impersonated";
    std::string why;
    const auto account = VL::Test::TestAccount::create(why);
    ASSERT_NE(account, nullptr) << why;
    // The account's profile folder as its path rules see it (%USERPROFILE%).
    const auto profile = VL::Platform::UserEnvironmentBlock::windowsHome(account->home());
    // An empty profile would turn the path under the account's home into \lib\libvl.so, and the
    // rules on %USERPROFILE% would no longer test anything.
    ASSERT_TRUE(profile && !profile->empty());

    const auto system = [](World& w) { return w.systemId; };
    using Mode = En::ClientLockdownMode;
    // The first group of cases turns on whether the server could be asked: that takes content
    // outside the inventory together with a user who has a policy and has been in contact. Once
    // one of these is absent, the allow holds.
    const Case cases[] = {
        {"the same default allow for every user, in the inventory", [](World& w) { w.inventory(Hash); }, true},
        {"users with a policy, content in the inventory (no server question)",
         [](World& w) {
             w.inventory(Hash);
             w.annRow([](Ent::SettingsEntity& s) { s.PolicyUUID = L"ann-policy"; });
         },
         true},
        {"outside the inventory, no user with a policy", [](World&) {}, true},
        {"outside the inventory, a user with a policy who never was in contact",
         [](World& w) { w.annRow([](Ent::SettingsEntity& s) { s.PolicyUUID = L"ann-policy"; }); }, true},
        {"outside the inventory, a connected user with a policy (the server may be asked)",
         [](World& w) {
             // The policy alone is harmless, as the case before shows; the contact is what makes
             // the answer depend on the server.
             w.annRow([](Ent::SettingsEntity& s) {
                 s.PolicyUUID = L"ann-policy";
                 s.ClientState = En::ClientState::Connected;
             });
         },
         false},
        {"outside the inventory, an offline user with a policy (asked once online again)",
         [](World& w) {
             w.annRow([](Ent::SettingsEntity& s) {
                 s.PolicyUUID = L"ann-policy";
                 s.ClientState = En::ClientState::NotConnected;
             });
         },
         false},
        {"one user denied by hash",
         [](World& w) {
             w.inventory(Hash);
             w.stores.addHashRule(w.annId, L"ann-uuid", L"ann-deny", Rule::DenyExecution, Trust::Undefined, Hash);
         },
         false},
        {"one user allowed by a hash rule, the other by default",
         [](World& w) {
             // The users reach the allow by different ways, one by rule and one by default. The
             // way does not matter as long as each result is a plain allow.
             w.stores.addHashRule(w.annId, L"ann-uuid", L"ann-allow", Rule::AllowExecution, Trust::Undefined, Hash);
         },
         true},
        {"SYSTEM denied by a path rule",
         [system](World& w) {
             // The compiler leaves C:\\opt\\lib\\.*, which matches C:\opt\lib\libvl.so, the path
             // of the library.
             w.addPathRule(system(w), L"system-uuid", L"system-path", Rule::DenyExecution, L"C:\\\\opt\\\\lib\\\\.*");
         },
         false},
        {"a path rule in the user's environment that matches there",
         [](World& w) { w.addPathRule(w.annId, L"ann-uuid", L"ann-home", Rule::DenyExecution, L"%USERPROFILE%\\\\.*"); },
         false, {}, true},
        {"the same path rule, the library elsewhere",
         [](World& w) { w.addPathRule(w.annId, L"ann-uuid", L"ann-home", Rule::DenyExecution, L"%USERPROFILE%\\\\.*"); },
         true},
        {"a user whose environment cannot be had, with a rule that names it",
         [](World& w) {
             // Without an environment the variable has no value, so it cannot be told whether the
             // deny covers the library. An unknown result counts against the allow.
             w.addPathRule(w.addGhost(), L"ghost-uuid", L"ghost-home", Rule::DenyExecution, L"%USERPROFILE%\\\\.*");
         },
         false},
        {"that user with a rule that does not name it",
         [](World& w) {
             // This pattern can be matched without an environment, and C:\tmp does not cover the
             // library. A user without an account is thus no obstacle in itself.
             w.addPathRule(w.addGhost(), L"ghost-uuid", L"ghost-tmp", Rule::DenyExecution, L"C:\\\\tmp\\\\.*");
         },
         true},
        {"lockdown, in the inventory",
         [](World& w) {
             w.inventory(Hash);
             w.lockdown(Mode::Enabled);
         },
         true},
        {"lockdown, outside the inventory, every known user allows it by rule (a new user would be refused)",
         [system](World& w) {
             // Both known users would allow the content, yet the decision is no, since under
             // lockdown a user without such a rule gets a refusal for content outside the
             // inventory.
             w.lockdown(Mode::Enabled);
             w.stores.addHashRule(system(w), L"system-uuid", L"system-allow", Rule::AllowExecution, Trust::Undefined,
                                  Hash);
             w.stores.addHashRule(w.annId, L"ann-uuid", L"ann-allow", Rule::AllowExecution, Trust::Undefined, Hash);
         },
         false},
        {"lockdown reported as enabled, outside the inventory", [](World& w) { w.lockdown(Mode::ReportedAsEnabled); },
         false},
        {"a user's none-match default denies",
         [](World& w) {
             // The inventory row rules out the defaults for new content, which leaves the
             // none-match default as the only cause of the refusal.
             w.inventory(Hash);
             w.annRow([](Ent::SettingsEntity& s) { s.PolicyTypeIfNoneMatch = Rule::DenyExecution; });
         },
         false},
        {"a user's offline default denies while the user was never connected",
         [](World& w) { w.annRow([](Ent::SettingsEntity& s) { s.PolicyTypeIfNewContentAndOffline = Rule::DenyExecution; }); },
         false},
        {"that offline default, content in the inventory",
         [](World& w) {
             // Known content is not new, so the default that refused in the case before is not
             // reached.
             w.inventory(Hash);
             w.annRow([](Ent::SettingsEntity& s) { s.PolicyTypeIfNewContentAndOffline = Rule::DenyExecution; });
         },
         true},
        {"a user with control off whose policy denies",
         [](World& w) {
             // The deny counts even though control is off for this user.
             w.inventory(Hash);
             w.annRow([](Ent::SettingsEntity& s) { s.IsVLEnabled = false; });
             w.stores.addHashRule(w.annId, L"ann-uuid", L"ann-deny", Rule::DenyExecution, Trust::Undefined, Hash);
         },
         false},
        {"one user's rule reports it as allowed",
         [](World& w) {
             w.stores.addHashRule(w.annId, L"ann-uuid", L"ann-report", Rule::ReportExecutionAsAllow, Trust::Undefined,
                                  Hash);
         },
         false},
        {"one user's rule allows it with trust",
         [](World& w) {
             // The same rule without trust passes in an earlier case. An allow that carries trust
             // is more than a plain one, so it does not hold for others.
             w.stores.addHashRule(w.annId, L"ann-uuid", L"ann-trust", Rule::AllowExecution, Trust::TrustLevelMedium,
                                  Hash);
         },
         false},
        {"a trusted hash",
         [system](World& w) {
             // The rule's own list holds a different hash, so the library is tied to the rule only
             // by the trusted row below. This shows that such rows are looked at as well.
             w.stores.addHashRule(system(w), L"system-uuid", L"trust-rule", Rule::AllowExecution, Trust::TrustLevelHigh,
                                  L"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
             w.trusted(Hash, L"trust-rule", Trust::TrustLevelHigh);
         },
         false},
        {"the request's own answer reports as allowed", [](World&) {}, false,
         [](PolicyAnswer& a) { a.ruleType = static_cast<std::int32_t>(Rule::ReportExecutionAsAllow); }},
        {"the request's own answer carries trust", [](World&) {}, false, [](PolicyAnswer& a) { a.extendedTrust = 0; }},
        {"the request's own answer is a fallback", [](World&) {}, false,
         [](PolicyAnswer& a) { a.decisionType = static_cast<std::int32_t>(En::ActionDecisionType::FallbackAction); }},
        {"content without a hash", [](World&) {}, false, {}, false, L""},
        {"more users than the policy cache keeps, each with a policy of its own",
         [](World& w) {
             // These users have a policy each and come on top of SYSTEM and the account, so the
             // number of groups goes past maxGroups().
             for (std::size_t i = 0; i < OpenerScope::maxGroups(); ++i) {
                 auto extra = VL::Test::TestStores::systemUser();
                 extra.UserUUID = L"extra-" + std::to_wstring(i);
                 extra.UserSID = L"S-1-22-1-" + std::to_wstring(3000000000u + i);
                 extra.PolicyUUID = L"extra-policy-" + std::to_wstring(i);
                 w.stores.addUser(extra);
             }
         },
         false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New stores in each round, so rules and users of one case cannot reach the next.
        World world(*account);
        c.setup(world);
        ProcessInfo record;
        record.hash = c.hash;
        // The account's case places the library at the real profile path plus \lib\libvl.so, which
        // is where the account's %USERPROFILE% rule matches.
        record.path = c.underAnnsHome ? *profile + L"\\lib\\libvl.so" : Library;
        PolicyAnswer own = plainAllow();
        if (c.own) c.own(own);
        EXPECT_EQ(OpenerScope::holdsForAnyOpener(record, own), c.holds);
    }
}

// Many users' rows, many sharing a policy (each with a copy of its own, as the stores keep
// them): the rows the decision reads alike are asked once, and one row unlike the others of its
// policy still refuses. The library lies outside the inventory, every user never in contact.
TEST(OpenerScope, ManyUsersAreAskedOncePerGroupOfLikeRows)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the account is made with useradd and impersonated";
    std::string why;
    const auto account = VL::Test::TestAccount::create(why);
    ASSERT_NE(account, nullptr) << why;
    const auto profile = VL::Platform::UserEnvironmentBlock::windowsHome(account->home());
    ASSERT_TRUE(profile && !profile->empty());

    // Differs from the library's hash, so a deny list holding only this one does not touch the
    // library.
    const std::wstring other = L"FEDCBA9876543210FEDCBA9876543210FEDCBA98";
    // Allowed by a hash rule, by the defaults past a deny of other content, by the defaults.
    const std::vector<Policy> three = {{{L"allow-lib", Rule::AllowExecution, {Hash}}},
                                       {{L"deny-other", Rule::DenyExecution, {other}}},
                                       {}};
    // Captured by value, because the returned function runs later, when the argument it was built
    // from is gone.
    const auto manyUsers = [three](const std::function<void(std::size_t, Ent::SettingsEntity&, Policy&)>& change) {
        return [three, change](World& w) { w.addUsers(100, three, change); };
    };
    // SYSTEM and the account (no rules, no PolicyUUID) are one group; `policies` more.
    const auto groups = [](std::size_t policies) {
        // The 100 users go round the policies, so each policy gets a user only while there are no
        // more than 100 of them. The cases that count groups rely on maxGroups() staying within
        // that.
        return [policies](World& w) {
            std::vector<Policy> each;
            for (std::size_t k = 0; k < policies; ++k) {
                // All of these rules allow the same hash. Only their names and the policy's name
                // differ, and that is enough to keep the groups apart.
                each.push_back({{L"allow-" + std::to_wstring(k), Rule::AllowExecution, {Hash}}});
            }
            w.addUsers(100, each);
        };
    };
    const auto samePathRule = [](World& w) {
        // The inner braces are one policy without rules. An empty list of policies would make the
        // index a division by zero.
        w.addUsers(100, {{}});
        // Both users get a rule with the same name and the same text, so their rows look alike,
        // but %USERPROFILE% stands for a different folder for each. With the library in the
        // account's home only the account's rule matches, so SYSTEM's answer must not be reused
        // for the account.
        for (const auto id : {w.systemId, w.annId}) {
            w.addPathRule(id, id == w.systemId ? L"system-uuid" : L"ann-uuid", L"home", Rule::DenyExecution,
                          L"%USERPROFILE%\\\\.*");
        }
    };
    struct ManyCase {
        const char* name;
        std::function<void(World&)> setup;
        bool holds;
        bool underAnnsHome = false;
    };
    // The altered users are picked by their remainder modulo 3: user 57 has the policy that allows
    // the library, 58 the one that denies other content, and 59 the one without rules. Most of the
    // refusals change one row of 100, which a decision that asked only one user per policy name
    // would miss.
    const ManyCase cases[] = {
        {"100 rows over three policies that all allow it", manyUsers({}), true},
        {"one row's copy of its policy holds the hash in its deny list",
         manyUsers([](std::size_t i, Ent::SettingsEntity&, Policy& p) {
             // User 58's only rule is the deny, so adding the library's hash to its list turns
             // that user's default allow into a deny.
             if (i == 58) p[0].hashes.push_back(Hash);
         }),
         false},
        {"one row's copy of its policy denies by the rule the others allow by",
         manyUsers([](std::size_t i, Ent::SettingsEntity&, Policy& p) {
             // The rule keeps its name and its list, and only the type changes. Comparing rules by
             // name would take this row for one like the others.
             if (i == 57) p[0].type = Rule::DenyExecution;
         }),
         false},
        {"one row's none-match default denies",
         manyUsers([](std::size_t i, Ent::SettingsEntity& s, Policy&) {
             // User 59 has no rules, so nothing comes before the default.
             if (i == 59) s.PolicyTypeIfNoneMatch = Rule::DenyExecution;
         }),
         false},
        {"one row's new-content-offline default denies",
         manyUsers([](std::size_t i, Ent::SettingsEntity& s, Policy&) {
             // Takes effect because the library is outside the inventory and the user was never in
             // contact.
             if (i == 59) s.PolicyTypeIfNewContentAndOffline = Rule::DenyExecution;
         }),
         false},
        {"one row was in contact with the server (it may be asked)",
         manyUsers([](std::size_t i, Ent::SettingsEntity& s, Policy&) {
             // The addUsers rows carry a PolicyUUID, so contact in the past is all that was still
             // needed for a question to the server.
             if (i == 59) s.ClientState = En::ClientState::NotConnected;
         }),
         false},
        {"SYSTEM and the account with the same path rule, the library in the account's home", samePathRule, false,
         true},
        {"the same path rule, the library elsewhere", samePathRule, true},
        {"as many groups as the policy cache keeps", groups(OpenerScope::maxGroups() - 1), true},
        {"one group more", groups(OpenerScope::maxGroups()), false},
    };
    // The request's own answer is the same plain allow in each case, so the results differ only
    // through the stores and the library's place.
    for (const ManyCase& c : cases) {
        SCOPED_TRACE(c.name);
        World world(*account);
        c.setup(world);
        ProcessInfo record;
        record.hash = Hash;
        record.path = c.underAnnsHome ? *profile + L"\\lib\\libvl.so" : Library;
        EXPECT_EQ(OpenerScope::holdsForAnyOpener(record, plainAllow()), c.holds);
    }
}

// What the evaluation sends with the verdict of a module request (a root process, SYSTEM's
// policy): only a plain allow of the policy holds for any opener; an allow given for this
// process's trust, for its user's control being off, or reported, never does.
TEST(OpenerScope, TheVerdictOfAModuleSaysWhetherItsAllowHoldsForAnyOpener)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the evaluation reads another process's token and files";
    VL::Test::ChildProcess child({std::filesystem::canonical("/bin/sleep").string(), "600"});
    ASSERT_GT(child.pid(), 0);

    // One request and whether its verdict may be passed on to other openers. The file picks the
    // rule that applies, and the other members describe the process and its user.
    struct ModuleCase {
        const char* name;
        const char* file;
        bool module;
        // Here -1 stands for no inherited trust; 0 already is a trust level and makes the allow
        // one for this process only.
        std::int32_t inheritedTrust;
        bool controlOff;
        bool holds;
    };
    // The first case is the only one expected to hold. The next three keep its file and change one
    // condition each; the last two change the file, and with it the rule.
    const ModuleCase cases[] = {
        {"a module the policy allows for everyone", "plain.so", true, -1, false, true},
        {"the same file started as a program", "plain.so", false, -1, false, false},
        {"a module of a process with inherited trust", "plain.so", true, 0, false, false},
        {"a module of a user whose control is off", "plain.so", true, -1, true, false},
        {"a module the policy reports as allowed", "reported.so", true, -1, false, false},
        {"a module the policy denies", "denied.so", true, -1, false, false},
    };
    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        VL::Test::TestStores stores;
        auto system = VL::Test::TestStores::systemUser();
        system.IsVLEnabled = !c.controlOff;
        const std::int64_t id = stores.addUser(system);
        // All three files are in the inventory and both rules exist in each round, so the stores
        // differ only in the control flag. plain.so has no rule and is allowed by default.
        for (const char* file : {"plain.so", "reported.so", "denied.so"}) {
            VL::Test::writeImage(stores.dir / file, file);
            VL::Store::ScanStoreWriter writer(*stores.scan);
            auto row = std::make_unique<Ent::InventoryEntity>();
            row->Hash = hashOf(stores.dir / file);
            writer.addOrUpdateEntity(row);
            ASSERT_TRUE(writer.commit());
        }
        stores.addHashRule(id, system.UserUUID, L"rule-report", Rule::ReportExecutionAsAllow, Trust::Undefined,
                           hashOf(stores.dir / "reported.so"));
        stores.addHashRule(id, system.UserUUID, L"rule-deny", Rule::DenyExecution, Trust::Undefined,
                           hashOf(stores.dir / "denied.so"));

        const auto file = stores.dir / c.file;
        ProcessEvent e;
        e.processId = static_cast<std::uint32_t>(child.pid());
        e.parentProcessId = 7;
        e.fileHandle = VL::Platform::SharedHandle::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(e.fileHandle);
        e.userToken = VL::Platform::Token::ofProcess(child.pid());
        e.processHandle = VL::Platform::ProcessHandle::open(child.pid());
        e.imagePath = ntPath(file);
        e.fromDriver = true;
        e.module = c.module;
        e.inheritedTrust = c.inheritedTrust;
        // The rule's name accompanies the trust and stays empty without one.
        e.inheritedRuleUUID = c.inheritedTrust >= 0 ? L"parent-rule" : L"";
        int calls = 0;
        ReplyEvent sent;
        // Captures by reference, which works because the answer is expected before eventWorker
        // returns; the count is checked straight after the call. An answer from another thread
        // would need shared state, as a start read from an overlay does.
        e.reply = [&](const PROCESS_IDENTIFIER&, bool, const ReplyEvent& reply) {
            ++calls;
            sent = reply;
            return true;
        };
        VL::ProcessEvaluator::ProcessManager::eventWorker(e);
        // Stops the case without an answer, since sent would then still hold its initial values
        // and the checks below would say nothing.
        ASSERT_EQ(calls, 1);
        EXPECT_EQ(sent.holdsForAnyOpener, c.holds);
        // The epoch is compared only where the allow may be reused. Nothing in the round changes
        // the stores after the verdict, so the current epoch must still be the one that was sent.
        if (c.holds) {
            EXPECT_EQ(sent.verdictEpoch, VL::ProcessProvider::VerdictEpoch::current());
        }
    }
}
