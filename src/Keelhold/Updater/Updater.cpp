/*
 * Asks the server about a single file and hands its rules and lists to the caller in memory.
 * sendVirtualInventory checks the hash, picks the user's row and URL, writes the query, runs the
 * exchange and gives a 200 answer to parseVirtualPolicy. That row is read once, before the
 * exchange, and serves as the reference: an answer naming another policy is dropped. Results
 * gather in a local VirtualPolicy and reach the caller's lists only when everything was read, so a
 * false return leaves those lists empty.
 */
#include "Keelhold/Updater/Updater.h"

#include <algorithm>

#include "Keelhold/MIME/MimeReader.h"
#include "Keelhold/MIME/MimeWriter.h"
#include "Keelhold/Transfer/Response.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Updater/UpdaterSteps.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Updater {

namespace {

using VL::Enums::LogLevel;

// The verdict of a program start waits for the answer: short time-outs, no redirect.
constexpr Steps::Exchange QueryExchange{VL::Transfer::MethodPost, 5, 5, 0, false};

// Accepts exactly 40 hexadecimal digits in either case; an empty text, 39 digits or a trailing
// space fail.
bool isSha1Text(const std::wstring& hash)
{
    if (hash.size() != 40) {
        return false;
    }
    for (wchar_t c : hash) {
        const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

bool writeQuery(const std::wstring& hash, const std::wstring& userUuid, std::ostream& body)
{
    VL::MIME::MimeWriter writer;
    // The entry is written only after the header succeeded. The writer is finalized on the failure
    // path too, but without a stream, so `body` receives nothing from it.
    if (!writer.writeMessageHeader() || !writer.setMimeVirtualInventoryEntry(hash)) {
        writer.finalize(nullptr, userUuid, false);
        return false;
    }
    return writer.finalize(&body, userUuid, false);
}

}  // namespace

void VirtualPolicy::clear()
{
    rules.clear();
    lists.clear();
    certificateLists.clear();
    hashLists.clear();
    pathLists.clear();
}

bool Updater::sendVirtualInventory(
    const VL::Store::MainStoreReader& reader, const std::wstring& user, const std::wstring& hash,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>& rules,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::ListsEntity>>& lists,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>& certificateLists,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& hashLists,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>& pathLists, std::int32_t timeoutSeconds)
{
    // Emptied before the first check, so that no early return leaves the lists of a previously
    // asked file behind.
    rules.clear();
    lists.clear();
    certificateLists.clear();
    hashLists.clear();
    pathLists.clear();
    if (!isSha1Text(hash)) {
        return false;
    }
    std::wstring url;
    const auto row = Steps::rowWithUrl(reader, user, &VL::Transfer::buildVirtualInventoryUrl, url);
    if (!row) {
        return false;
    }
    VL::Transfer::TransferRequest request;
    if (!writeQuery(hash, row->UserUUID, request.requestBody)) {
        return false;
    }
    Steps::prepare(request, url, *row, QueryExchange);
    // Must follow prepare, which fills in the request. The caller can shorten the time-outs but
    // not lengthen them: where prepare set 5, a `timeoutSeconds` of 2 gives 2, while 10 leaves 5.
    request.connectTimeout = std::min(request.connectTimeout, timeoutSeconds);
    request.timeout = std::min(request.timeout, timeoutSeconds);
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Trying to send virtual inventory for user \"%s\" to url \"%S\".",
           row->UserName, request.url);
    Steps::run(request);
    if (request.responseCode != 200) {
        VL::Transfer::Response::unexpectedResponse(request, 200);
        return false;
    }
    // parseVirtualPolicy can fail after filling some of its lists, for example when the rules were
    // read but the lists were not. The local object keeps such a partial answer from the caller.
    VirtualPolicy answer;
    if (!parseVirtualPolicy(*row, row->PolicyUUID, request, answer.rules, answer.lists, answer.certificateLists,
                            answer.hashLists, answer.pathLists)) {
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Successfully got a virtual policy for user '%s'.", user);
    rules = std::move(answer.rules);
    lists = std::move(answer.lists);
    certificateLists = std::move(answer.certificateLists);
    hashLists = std::move(answer.hashLists);
    pathLists = std::move(answer.pathLists);
    return true;
}

bool Updater::parseVirtualPolicy(
    const VL::DBAdapter::Entities::SettingsEntity& row, const std::wstring& policyUuid,
    VL::Transfer::TransferRequest& request,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::PolicyRulesEntity>>& rules,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::ListsEntity>>& lists,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::CertificateListsEntity>>& certificateLists,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::HashListsEntity>>& hashLists,
    std::vector<std::shared_ptr<VL::DBAdapter::Entities::PathListsEntity>>& pathLists)
{
    VL::MIME::MimeReader reader;
    if (!reader.initialize(request.responseBody, &row, false)) {
        return false;
    }
    // parseSettings writes into this copy, so the caller's row keeps its values and nothing
    // reaches the store.
    VL::DBAdapter::Entities::SettingsEntity answer = row;
    if (!reader.parseSettings(answer)) {
        return false;
    }
    // Rules of another policy must not be mixed with the stored one, so the file gets no answer
    // until the new policy has been fetched.
    if (answer.PolicyUUID != policyUuid) {
        VL_LOG(LogLevel::WARN, LogCategory::HTTP,
               L"New policy was given to the user. Ignoring ADHOC result as we still work with the old policy.");
        return false;
    }
    return reader.parsePolicyRules(answer, rules) &&
           reader.parseLists(lists, certificateLists, hashLists, pathLists);
}

}  // namespace VL::Updater
