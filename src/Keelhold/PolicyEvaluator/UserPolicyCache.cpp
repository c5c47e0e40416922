/*
 * Hands out shared per-user policies whose parts are filled lazily through the reader of whichever
 * caller comes first. UserPolicyCache::get makes only an empty object; rules(), paths() and
 * certificates() then select their rows once, and certificateIndex() and pathProgram() compile
 * from those rows. A filled part goes to later callers whatever reader they bring, so each must
 * bring one that sees the same rows.
 */
#include "Keelhold/PolicyEvaluator/UserPolicyCache.h"

#include "Keelhold/PolicyEvaluator/StoreChangeCache.h"

#include <algorithm>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

using VL::DBAdapter::Entities::CertificateListsEntity;
using VL::DBAdapter::Entities::PathListsEntity;
using VL::DBAdapter::Entities::PolicyRulesEntity;

template <class Entity, class Entries>
void groupByList(const VL::Store::MainStoreReader& main, const std::wstring& userUuid,
                 UserPolicy::ByList<Entries>& out)
{
    for (auto& row : main.selectFiltered<Entity>(userUuid)) {
        // Null rows are skipped before ListUUID is read through them; push_back keeps the store's
        // order within each list.
        if (row) {
            out[row->ListUUID].push_back(std::move(row));
        }
    }
}

StoreChangeCache<std::wstring, std::shared_ptr<const UserPolicy>>& cache()
{
    static StoreChangeCache<std::wstring, std::shared_ptr<const UserPolicy>> c(UserPolicy::kTables,
                                                                              UserPolicyCache::kMaxEntries);
    return c;
}

}  // namespace

UserPolicy::UserPolicy(std::uint64_t storeIdentity, std::uint32_t lastChange, std::wstring userUuid)
    : _storeIdentity(storeIdentity), _lastChange(lastChange), _userUuid(std::move(userUuid))
{
}

bool UserPolicy::isFor(const VL::Store::MainStoreReader& main, const std::wstring& userUuid) const
{
    // Zero is ruled out first: two uncommitted readers would both show 0 and compare equal, though
    // their rows may differ.
    return _lastChange != 0 && main.storeIdentity() == _storeIdentity && userUuid == _userUuid &&
           main.lastChangeOf(kTables) == _lastChange;
}

const UserPolicy::Rules& UserPolicy::rules(const VL::Store::MainStoreReader& main) const
{
    // The store gives them by priority, then by row id.
    std::call_once(_rulesOnce, [&] {
        _rules = main.selectFiltered<PolicyRulesEntity>(_userUuid);
        // Nulls go before the rows are published, so the index and the programs are built from
        // real rows only.
        _rules.erase(std::remove(_rules.begin(), _rules.end(), nullptr), _rules.end());
    });
    return _rules;
}

const UserPolicy::ByList<UserPolicy::PathEntries>& UserPolicy::paths(const VL::Store::MainStoreReader& main) const
{
    std::call_once(_pathsOnce, [&] { groupByList<PathListsEntity>(main, _userUuid, _paths); });
    return _paths;
}

const UserPolicy::ByList<UserPolicy::CertificateEntries>& UserPolicy::certificates(
    const VL::Store::MainStoreReader& main) const
{
    std::call_once(_certificatesOnce, [&] { groupByList<CertificateListsEntity>(main, _userUuid, _certificates); });
    return _certificates;
}

const CertificateIndex& UserPolicy::certificateIndex(const VL::Store::MainStoreReader& main) const
{
    // certificates() and rules() run inside this call on flags of their own. Neither may come to
    // need certificateIndex(), which would then wait for itself.
    std::call_once(_certificateIndexOnce,
                   [&] { _certificateIndex = std::make_unique<const CertificateIndex>(certificates(main), rules(main)); });
    return *_certificateIndex;
}

std::shared_ptr<const PathProgram> UserPolicy::pathProgram(const VL::Store::MainStoreReader& main,
                                                           const std::shared_ptr<const PathContext>& context) const
{
    std::shared_ptr<ProgramSlot> slot;
    {
        std::lock_guard<std::mutex> lock(_programsMutex);
        for (const auto& kept : _programs) {
            // Contexts are compared by address, so an equal context in another object gets its own
            // program.
            if (kept->context == context) {
                slot = kept;
            }
        }
        if (!slot) {
            slot = std::make_shared<ProgramSlot>();
            slot->context = context;
            _programs.push_back(slot);
            // With two kept, contexts A, B, then C make three slots and A's is erased. Reuse does
            // not move a slot, and a thread still using A's holds it through its own pointer.
            if (_programs.size() > kMaxPrograms) {
                _programs.erase(_programs.begin());
            }
        }
    }
    // Compiled after the mutex is released: callers with another context go on, while those
    // sharing this slot wait for its one compilation.
    std::call_once(slot->once, [&] { slot->program = std::make_shared<const PathProgram>(paths(main), rules(main), context); });
    return slot->program;
}

std::shared_ptr<const UserPolicy> UserPolicyCache::get(const VL::Store::MainStoreReader& main,
                                                       const std::wstring& userUuid)
{
    return cache().get(main, userUuid, [&] {
        return std::make_shared<const UserPolicy>(main.storeIdentity(), main.lastChangeOf(UserPolicy::kTables),
                                                  userUuid);
    });
}

std::size_t UserPolicyCache::size() { return cache().size(); }

// Policies already handed out live on through their shared pointers.
void UserPolicyCache::clear() { cache().clear(); }

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
