// The policy write: the user's rules, lists and settings replaced from one server answer inside
// the caller's open write. Any failure leaves the write to be dropped, so the user keeps the
// previous policy whole.
#include "Keelhold/MIME/MimeReader.h"
#include "Keelhold/Updater/Updater.h"
#include "Keelhold/Updater/UpdaterSteps.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::Updater {

namespace {

namespace E = VL::DBAdapter::Entities;
using VL::Enums::LogLevel;
using VL::MIME::MimeReader;

template <class T>
using Records = MimeReader::Records<T>;

int countOf(std::size_t size) { return static_cast<int>(size); }

// A policy rewrites every page of its tables: the old rows out, the new ones in. Up to this
// much of them stays in memory until the commit instead of being written out early and read
// back (the pages of a policy of 100,000 rules and 100,000 hashes take about half of it).
constexpr std::int64_t PolicyWriteCacheKiB = 128 * 1024;

// Logs the deletion; a negative count (the deletion failed) fails the write, else the new rows
// would join the old ones.
bool deleted(int count, const char* table, const std::wstring& user)
{
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Deleted entries from %S: %d for user '%s'.", table, count, user);
    return count >= 0;
}

// Inserts copies of the records; false at the first refused one. `ids` gets each new row id.
template <class T>
bool insertAll(VL::Store::MainStoreWriter& writer, const Records<T>& records, std::vector<std::int64_t>* ids = nullptr)
{
    for (const auto& record : records) {
        auto row = std::make_unique<T>(*record);
        const std::int64_t id = writer.addOrUpdateEntity(row);
        if (id == 0) {
            return false;
        }
        if (ids != nullptr) ids->push_back(id);
    }
    return true;
}

}  // namespace

bool Updater::parsePolicy(VL::Store::MainStoreWriter& writer, const std::wstring& user,
                          VL::Transfer::TransferRequest& request)
{
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"About to save new policy for user '%s'.", user);
    const auto committed = writer.committedReader().selectSettingsEntityByUUIDOrSID(user);
    if (!committed) {
        return false;
    }
    auto copy = E::makeSettingsEntityCopy(*committed);
    VL::Store::MainStoreWriter::PageCache cache(writer, PolicyWriteCacheKiB);
    MimeReader reader;
    Records<E::PolicyRulesEntity> rules;
    if (!reader.initialize(request.responseBody, copy.get(), true) || !reader.parsePolicyRules(*copy, rules)) {
        return false;
    }
    // The rule UUID index is kept up with neither the deletion nor the insertion of every rule:
    // it is built once from the new rows.
    if (!writer.dropRuleIndexForModification()) {
        return false;
    }
    if (!deleted(writer.deleteFiltered<E::PolicyRulesEntity>(copy->UserUUID), "PolicyRulesEntity", user)) {
        return false;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Inserting %d new PolicyRulesEntity entries for user '%s'.",
           countOf(rules.size()), user);
    if (!insertAll(writer, rules) || !writer.createRuleIndexAfterModification()) {
        return false;
    }

    Records<E::ListsEntity> lists;
    Records<E::CertificateListsEntity> certificates;
    Records<E::HashListsEntity> hashes;
    Records<E::PathListsEntity> paths;
    if (!reader.parseLists(lists, certificates, hashes, paths)) {
        return false;
    }
    const int listsDeleted =
        writer.store().isInWritingState() ? writer.deleteFiltered<E::ListsEntity>(copy->SettingsID) : -1;
    if (!deleted(listsDeleted, "ListsEntity", user)) {
        return false;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Inserting %d new ListsEntity entries for user '%s'.",
           countOf(lists.size()), user);
    std::vector<std::int64_t> listIds;
    if (!insertAll(writer, lists, &listIds)) {
        return false;
    }

    if (!deleted(writer.deleteFiltered<E::CertificateListsEntity>(copy->UserUUID), "CertificateListsEntity", user)) {
        return false;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Inserting %d new CertificateListsEntity entries for user '%s'.",
           countOf(certificates.size()), user);
    if (!insertAll(writer, certificates)) {
        return false;
    }

    // Many rows go out and in faster without the index (the deletion then walks the table in
    // its own order); it is built again once they are in.
    const bool withHashes = !hashes.empty();
    if (withHashes && !writer.startOptimizationForModification()) {
        return false;
    }
    if (!deleted(writer.deleteFiltered<E::HashListsEntity>(copy->SettingsID), "HashListsEntity", user)) {
        return false;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Inserting %d new HashListsEntity entries for user '%s'.",
           countOf(hashes.size()), user);
    if (!Steps::resolveHashListIds(hashes, listIds, user) || !insertAll(writer, hashes)) {
        return false;
    }
    if (withHashes && !writer.finishOptimizationForModification()) {
        return false;
    }

    if (!deleted(writer.deleteFiltered<E::PathListsEntity>(copy->UserUUID), "PathListsEntity", user)) {
        return false;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Inserting %d new PathListsEntity entries for user '%s'.",
           countOf(paths.size()), user);
    if (!insertAll(writer, paths)) {
        return false;
    }

    if (!reader.parseSettings(*copy)) {
        return false;
    }
    // The server that answers is the user's server: a policy naming another one would make every
    // later answer look like a move to this one.
    const std::wstring answering = toWide(request.responseHeaders.getValue("X-VELMX-Server-UUID"));
    if (!answering.empty() && answering != copy->ServerUUID) {
        VL_LOG(LogLevel::WARN, LogCategory::HTTP,
               L"The policy for user '%s' names server \"%s\", but server \"%s\" answered. Keeping \"%s\".", user,
               copy->ServerUUID, answering, answering);
        copy->ServerUUID = answering;
    }
    return writer.addOrUpdateEntity(copy) != 0;
}

}  // namespace VL::Updater
