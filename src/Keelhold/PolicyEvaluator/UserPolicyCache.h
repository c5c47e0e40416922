#pragma once
// What every decision of one user at one main-store version reads alike: the user's rules in
// priority order and the user's path-list and certificate-list rows grouped by list. Kept
// process-wide for a few (store, version, user) keys, so a hot decision reads none of them from
// the store. A reader only ever gets the rows of its own version (the version is part of the
// key), so nothing needs invalidating when a policy is committed; entries of older versions
// are dropped as newer ones come in.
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

#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class UserPolicy {
public:
    using Rules = std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>;
    using PathEntries = std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>;
    using CertificateEntries = std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>;
    // Rows by ListUUID, each list in row-id order.
    template <class Entries>
    using ByList = std::unordered_map<std::wstring, Entries>;

    UserPolicy(std::uint64_t storeIdentity, std::int32_t version, std::wstring userUuid);
    UserPolicy(const UserPolicy&) = delete;
    UserPolicy& operator=(const UserPolicy&) = delete;

    // Whether this is the policy `main` sees for the user (an uncommitted reader never matches).
    bool isFor(const VL::Store::MainStoreReader& main, const std::wstring& userUuid) const;

    // `main` must be a reader of this policy's store and version.
    const Rules& rules(const VL::Store::MainStoreReader& main) const;
    const ByList<PathEntries>& paths(const VL::Store::MainStoreReader& main) const;
    const ByList<CertificateEntries>& certificates(const VL::Store::MainStoreReader& main) const;

    std::uint64_t storeIdentity() const { return _storeIdentity; }
    std::int32_t version() const { return _version; }
    const std::wstring& userUuid() const { return _userUuid; }

private:
    const std::uint64_t _storeIdentity;
    const std::int32_t _version;
    const std::wstring _userUuid;
    mutable std::once_flag _rulesOnce;
    mutable std::once_flag _pathsOnce;
    mutable std::once_flag _certificatesOnce;
    mutable Rules _rules;
    mutable ByList<PathEntries> _paths;
    mutable ByList<CertificateEntries> _certificates;
};

class UserPolicyCache {
public:
    // The user's policy as `main` sees it. An uncommitted reader (a writer's view, which may
    // still change) gets a policy of its own that is not kept.
    static std::shared_ptr<const UserPolicy> get(const VL::Store::MainStoreReader& main, const std::wstring& userUuid);
    // Entries kept now, and dropping them (tests and benchmarks).
    static std::size_t size();
    static void clear();

    // A few users (SYSTEM's rules are read for lockdown decisions too) at the newest version.
    static constexpr std::size_t kMaxEntries = 8;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
