/*
 * Sorts the Settings rows into groups for one hash and hands back one row of each. Two sets of
 * facts come from whole tables and are kept until the store changes: the rows with their lone
 * marks, and a class number for each user's rules and certificates. The list rows of the hash are
 * read anew on each call. The three are joined into a key for each row that is not alone, and the
 * first row with a given key stands for its group. A failed read in any of the three ends in
 * nullopt.
 */
#include "Keelhold/ProcessEvaluator/OpenerGroups.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Keelhold/PolicyEvaluator/ListNamesCache.h"
#include "Keelhold/PolicyEvaluator/StoreChangeCache.h"
#include "Keelhold/PolicyEvaluator/UserPolicyCache.h"
#include "VlAgentCommon/Store/StoreTables.h"

namespace VL::ProcessEvaluator {

namespace {

using VL::DBAdapter::Entities::CertificateListsEntity;
using VL::DBAdapter::Entities::HashListsEntity;
using VL::DBAdapter::Entities::PathListsEntity;
using VL::DBAdapter::Entities::PolicyRulesEntity;
using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::DBCode;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::ListNamesCache;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::StoreChangeCache;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::UserPolicy;

// Every Settings row, and which of them is a group of its own.
struct SettingsRows {
    OpenerGroups::Rows rows;
    // alone[i] speaks of rows[i]: both are filled in the same loop and must stay the same length.
    std::vector<char> alone;
};

// Null when the read failed.
std::shared_ptr<const SettingsRows> settingsRows(const VL::Store::MainStoreReader& main)
{
    static StoreChangeCache<int, std::shared_ptr<const SettingsRows>> cache(VL::Store::TableOf<SettingsEntity>::bit, 1);
    return cache.get(main, 0, [&]() -> std::shared_ptr<const SettingsRows> {
        std::vector<std::shared_ptr<SettingsEntity>> read;
        if (main.lookupAll(read) != DBCode::OK) return nullptr;
        auto rows = std::make_shared<SettingsRows>();
        // Both sets are filled before any row is judged, since the match may be a later row: if
        // the first row's UserUUID is the third row's UserSID, both are marked alone.
        std::unordered_set<std::wstring> uuids, sids;
        for (const auto& row : read) {
            uuids.insert(row->UserUUID);
            sids.insert(row->UserSID);
        }
        for (auto& row : read) {
            rows->alone.push_back(sids.count(row->UserUUID) != 0 || uuids.count(row->UserSID) != 0);
            rows->rows.push_back(std::move(row));
        }
        return rows;
    });
}

// What the evaluator reads of one user's policy, without the row ids and the user's UUID.
struct Content {
    std::vector<PolicyRulesEntity> rules;               // by priority, then id
    std::vector<CertificateListsEntity> certificates;   // by id
    bool operator==(const Content&) const = default;
};

// Reads fewer fields than operator== compares, so equal contents share a hash, while a shared hash
// proves nothing: readClasses still compares in full.
std::size_t hashOf(const Content& content)
{
    const std::hash<std::wstring> text;
    std::size_t h = content.rules.size() * 31 + content.certificates.size();
    for (const auto& rule : content.rules) {
        h = h * 1000003 ^ text(rule.PolicyRuleUUID) ^ static_cast<std::size_t>(rule.PolicyRulePriority);
    }
    for (const auto& entry : content.certificates) h = h * 1000003 ^ text(entry.Certificate) ^ text(entry.ListUUID);
    return h;
}

// A user's class of like policies: 0 for no rules and no certificate lists (also a user the
// tables do not name), kAlone for a user with path-list rows.
constexpr std::size_t kAlone = std::numeric_limits<std::size_t>::max();
using Classes = std::unordered_map<std::wstring, std::size_t>;

// Collects each user's rows into a Content, then gives users with equal Contents the same number.
// Null when one of the three reads failed, so no class rests on part of the tables.
std::shared_ptr<const Classes> readClasses(const VL::Store::MainStoreReader& main)
{
    std::vector<std::shared_ptr<PolicyRulesEntity>> rules;
    std::vector<std::shared_ptr<CertificateListsEntity>> certificates;
    std::vector<std::shared_ptr<PathListsEntity>> paths;
    if (main.lookupAll(rules) != DBCode::OK || main.lookupAll(certificates) != DBCode::OK ||
        main.lookupAll(paths) != DBCode::OK) {
        return nullptr;
    }
    // The store's order for each user: rules by priority then id, list rows by id.
    std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
        return std::tie(a->PolicyRulePriority, a->PolicyRuleID) < std::tie(b->PolicyRulePriority, b->PolicyRuleID);
    });
    std::sort(certificates.begin(), certificates.end(),
              [](const auto& a, const auto& b) { return a->CertificateListID < b->CertificateListID; });
    std::unordered_map<std::wstring, Content> users;
    for (const auto& row : rules) {
        PolicyRulesEntity rule = *row;
        // Row id and user differ between copies of one rule, so they are cleared in the copy to
        // let like policies compare equal. This must follow the sort, which needs the ids; the
        // shared row stays as read.
        rule.PolicyRuleID = 0;
        rule.UserUUID.clear();
        users[row->UserUUID].rules.push_back(std::move(rule));
    }
    for (const auto& row : certificates) {
        CertificateListsEntity entry = *row;
        entry.CertificateListID = 0;
        entry.UserUUID.clear();
        users[row->UserUUID].certificates.push_back(std::move(entry));
    }
    auto classes = std::make_shared<Classes>();
    std::vector<Content> kinds(1);  // kinds[0]: the empty policy
    std::unordered_multimap<std::size_t, std::size_t> byHash{{hashOf(kinds[0]), 0}};
    for (auto& [user, content] : users) {
        const std::size_t h = hashOf(content);
        // kinds.size() means no match yet and is also the index a new kind gets. As kinds[0] is
        // the empty policy, the first user gets 1, a second with equal rows 1 too, and a third
        // with other rows 2.
        std::size_t kind = kinds.size();
        for (auto [it, end] = byHash.equal_range(h); it != end && kind == kinds.size(); ++it) {
            if (kinds[it->second] == content) kind = it->second;
        }
        if (kind == kinds.size()) {
            byHash.emplace(h, kind);
            kinds.push_back(std::move(content));
        }
        classes->emplace(user, kind);
    }
    // Comes last so that it overrides a class given above; a user with path rows only gets an
    // entry here too.
    for (const auto& row : paths) (*classes)[row->UserUUID] = kAlone;
    return classes;
}

std::shared_ptr<const Classes> classes(const VL::Store::MainStoreReader& main)
{
    static StoreChangeCache<int, std::shared_ptr<const Classes>> cache(UserPolicy::kTables, 1);
    return cache.get(main, 0, [&] { return readClasses(main); });
}

using ListsOfRow = std::unordered_map<std::int64_t, std::vector<std::wstring>>;

// By Settings row, the UUIDs of the lists that hold `hash`, named as the evaluator names them.
bool listsHolding(const VL::Store::MainStoreReader& main, const std::wstring& hash, ListsOfRow& out)
{
    std::vector<std::shared_ptr<HashListsEntity>> entries;
    if (main.lookupHashListsEntriesOfEveryUser(hash, entries) != DBCode::OK) return false;
    // Without entries the loop below does not run, so the null names are never used.
    const auto names = entries.empty() ? nullptr : ListNamesCache::get(main);
    for (const auto& entry : entries) {
        const auto list = names->find(entry->ListID);
        // A list whose name is missing or empty is left out: a row that holds the hash only there
        // gets the same key part as one that holds it nowhere.
        if (list != names->end() && !list->second.empty()) out[entry->SettingsID].push_back(list->second);
    }
    // A rule matches when any of them is in its lists: a set.
    for (auto& [row, lists] : out) {
        // Vectors compare by position, so each is brought to one form: B, A, B becomes A, B.
        std::sort(lists.begin(), lists.end());
        lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
    }
    return true;
}

struct GroupKey {
    std::size_t kind = 0;
    std::wstring policyUuid;
    bool neverConnected = false;
    VL::Enums::PolicyRuleType ifNoneMatch{};
    VL::Enums::PolicyRuleType ifNewContentAndOffline{};
    std::vector<std::wstring> lists;
    bool operator==(const GroupKey&) const = default;
};

}  // namespace

std::optional<OpenerGroups::Rows> OpenerGroups::representatives(const VL::Store::MainStoreReader& main,
                                                                const std::wstring& hash, std::size_t maxGroups)
{
    const auto rows = settingsRows(main);
    const auto classOf = classes(main);
    ListsOfRow lists;
    if (!rows || !classOf || !listsHolding(main, hash, lists)) return std::nullopt;
    // At most maxGroups keys to compare with: bounded work per row.
    std::vector<std::pair<std::optional<GroupKey>, std::shared_ptr<const SettingsEntity>>> groups;
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
        const auto& row = rows->rows[i];
        const auto kind = classOf->find(row->UserUUID);
        // Stays empty for a lone row, which skips the search. An empty optional never equals a
        // filled one, so no later row joins its group either.
        std::optional<GroupKey> key;
        if (!rows->alone[i] && (kind == classOf->end() || kind->second != kAlone)) {
            const auto held = lists.find(row->SettingsID);
            // A user without a class entry has no rule, certificate or path rows, hence 0, the
            // number of the empty policy.
            key = GroupKey{kind == classOf->end() ? 0 : kind->second,
                           row->PolicyUUID,
                           row->ClientState == VL::Enums::ClientState::NeverConnected,
                           row->PolicyTypeIfNoneMatch,
                           row->PolicyTypeIfNewContentAndOffline,
                           held == lists.end() ? std::vector<std::wstring>{} : held->second};
            const auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
            if (same != groups.end()) continue;
        }
        // Checked only when a row opens a new group: with maxGroups 2, more rows of the two known
        // groups still pass, and the first row of a third ends in nullopt. No Settings rows at all
        // give an empty result instead.
        if (groups.size() == maxGroups) return std::nullopt;
        groups.emplace_back(std::move(key), row);
    }
    Rows asked;
    for (auto& group : groups) asked.push_back(std::move(group.second));
    return asked;
}

}  // namespace VL::ProcessEvaluator
