#pragma once
// What every decision of one user reads alike while the user's policy tables stay as they are:
// the user's rules in priority order, the user's path-list and certificate-list rows grouped by
// list, and those rows compiled (the certificate index; a path program per PathContext). Kept
// process-wide for a few (store, user) keys, so a hot decision reads none of them from the
// store. An entry serves every reader whose version saw the same last change of those tables
// (StoreReader::lastChangeOf), so commits of other tables (events, trusted hashes, Settings
// rows) do not make the next decision read and compile the policy again; a reader only ever
// gets the rows of its own version. Entries of older changes are dropped as newer ones come in.
//
// Each part is read on first need, once, by whichever decision needs it first (the others of
// the same key wait for it): a hash-list match never reads the path lists. The rows are shared
// by every thread holding the entry: read-only.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Keelhold/PolicyEvaluator/CertificateIndex.h"
#include "Keelhold/PolicyEvaluator/PathContext.h"
#include "Keelhold/PolicyEvaluator/PathProgram.h"
#include "VlAgentCommon/Store/StoreReader.h"
#include "VlAgentCommon/Store/StoreTables.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class UserPolicy {
public:
    using Rules = std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>;
    using PathEntries = std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>;
    using CertificateEntries = std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>;
    // Rows by ListUUID, each list in row-id order.
    template <class Entries>
    using ByList = std::unordered_map<std::wstring, Entries>;

    // The tables an entry is read from.
    static constexpr std::uint32_t kTables = VL::Store::tablesOf<VL::DBAdapter::Entities::PolicyRulesEntity,
                                                                 VL::DBAdapter::Entities::PathListsEntity,
                                                                 VL::DBAdapter::Entities::CertificateListsEntity>();

    // `lastChange` is the readers' lastChangeOf(kTables); 0 for a policy that is not kept.
    UserPolicy(std::uint64_t storeIdentity, std::uint32_t lastChange, std::wstring userUuid);
    UserPolicy(const UserPolicy&) = delete;
    UserPolicy& operator=(const UserPolicy&) = delete;

    // Whether this is the policy `main` sees for the user (an uncommitted reader never matches).
    bool isFor(const VL::Store::MainStoreReader& main, const std::wstring& userUuid) const;

    // `main` must be a reader this policy isFor.
    const Rules& rules(const VL::Store::MainStoreReader& main) const;
    const ByList<PathEntries>& paths(const VL::Store::MainStoreReader& main) const;
    const ByList<CertificateEntries>& certificates(const VL::Store::MainStoreReader& main) const;
    const CertificateIndex& certificateIndex(const VL::Store::MainStoreReader& main) const;
    // The path rules compiled for `context`; the last few contexts' programs are kept.
    std::shared_ptr<const PathProgram> pathProgram(const VL::Store::MainStoreReader& main,
                                                   const std::shared_ptr<const PathContext>& context) const;

    std::uint64_t storeIdentity() const { return _storeIdentity; }
    std::uint32_t lastChange() const { return _lastChange; }
    const std::wstring& userUuid() const { return _userUuid; }

private:
    struct ProgramSlot {
        std::shared_ptr<const PathContext> context;
        std::once_flag once;
        std::shared_ptr<const PathProgram> program;
    };
    // A user has one context at a time; one more serves decisions that still hold the last.
    static constexpr std::size_t kMaxPrograms = 2;

    const std::uint64_t _storeIdentity;
    const std::uint32_t _lastChange;
    const std::wstring _userUuid;
    mutable std::once_flag _rulesOnce;
    mutable std::once_flag _pathsOnce;
    mutable std::once_flag _certificatesOnce;
    mutable std::once_flag _certificateIndexOnce;
    mutable Rules _rules;
    mutable ByList<PathEntries> _paths;
    mutable ByList<CertificateEntries> _certificates;
    mutable std::unique_ptr<const CertificateIndex> _certificateIndex;
    mutable std::mutex _programsMutex;
    mutable std::vector<std::shared_ptr<ProgramSlot>> _programs;  // newest last
};

class UserPolicyCache {
public:
    // The user's policy as `main` sees it. An uncommitted reader (a writer's view, which may
    // still change) gets a policy of its own that is not kept.
    static std::shared_ptr<const UserPolicy> get(const VL::Store::MainStoreReader& main, const std::wstring& userUuid);
    // Entries kept now, and dropping them (tests and benchmarks).
    static std::size_t size();
    static void clear();

    // A few users (SYSTEM's rules are read for lockdown decisions too) at the newest change.
    static constexpr std::size_t kMaxEntries = 8;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
