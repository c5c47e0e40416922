// MimeReader: the rule, default-behaviour and list parts.
#include "Keelhold/MIME/MimeFieldReader.h"
#include "Keelhold/MIME/MimeReader.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <exception>
#include <map>

namespace VL::MIME {

namespace {

using namespace VL::DBAdapter::Entities;
using VL::Enums::LogLevel;
using VL::Enums::MimeContentType;
using F = MimeFieldReader;

// Every cast in listTypeOf and every call of parseList depends on this test having accepted the
// kind first.
bool isListKind(MimeContentType kind)
{
    return kind == MimeContentType::Sha1List || kind == MimeContentType::PathList ||
           kind == MimeContentType::CertificatePathList;
}

// The list kinds and the rule list types share their numbers (hashes 0, paths 1, certificates 2).
VL::Enums::PolicyRuleListType listTypeOf(MimeContentType kind)
{
    return static_cast<VL::Enums::PolicyRuleListType>(static_cast<std::int32_t>(kind));
}

std::wstring trimmedLine(const std::wstring& line)
{
    // Both ends move inward and stop at each other, so an all-blank line gives an empty string.
    // For "  ab " begin becomes 2 and end 4, and substr(2, 2) is "ab".
    std::size_t begin = 0, end = line.size();
    while (begin < end && isAsciiBlank(static_cast<char32_t>(line[begin]))) ++begin;
    while (end > begin && isAsciiBlank(static_cast<char32_t>(line[end - 1]))) --end;
    return line.substr(begin, end - begin);
}

void logSkipped(const char* field)
{
    VL_LOG(LogLevel::WARN, LogCategory::HTTP, L"No %S in one MIME block or couldn't parse it. Skipping the block.",
           field);
}

}  // namespace

// Keeps exceptions inside the reader by turning them into false. Rules appended before the failure
// stay in `rules`, so the caller must discard them on false.
bool MimeReader::parsePolicyRules(SettingsEntity& settings, Records<PolicyRulesEntity>& rules)
{
    try {
        return readPolicyRules(settings, rules);
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Couldn't read the policy rules: %S.", e.what());
        return false;
    }
}

// Works in two passes: the first reads the rules and notes the kind of each list, the second gives
// each rule its list type. One pass would not do, because a list part may follow the rule that
// names it.
bool MimeReader::readPolicyRules(SettingsEntity& settings, Records<PolicyRulesEntity>& rules)
{
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Parsing the 'multipart/x-vlmx-policy-rules' block.");
    // Also the state after a failed initialize, which empties the leaves.
    if (_leaves.empty()) {
        return false;
    }
    // The caller's vector may already hold records; the second pass must touch only those appended
    // from here on.
    const std::size_t firstRule = rules.size();
    std::map<std::wstring, MimeContentType> listKinds;
    std::int32_t priority = 1;
    bool sawRule = false;
    bool sawDefault = false;
    for (const CMimeBody* part : _leaves) {
        MimeContentType kind = MimeContentType::Undefined;
        if (!readKind(*part, kind)) {
            // An unreadable kind costs only this part, whereas an unreadable rule or default part
            // further down fails the whole call.
            continue;
        }
        if (isListKind(kind)) {
            bool missing = false;
            const std::wstring uuid = F::getWString(*part, "List-UUID", true, missing);
            if (!missing) {
                // If two list parts carry the same UUID, the kind of the later one counts. A part
                // without a UUID is left out, as no rule could name it.
                listKinds[uuid] = kind;
            }
        } else if (kind == MimeContentType::PolicyRule) {
            sawRule = true;
            // Priority follows the order of the parts: the first rule gets 1, the next 2. List
            // parts in between use up no number.
            if (!parsePolicyRule(*part, priority++, rules)) {
                return false;
            }
        } else if (kind == MimeContentType::DefaultBehaviourPolicy && !sawDefault) {
            // Set before parsing, so just the first default part is ever read; later ones are
            // passed over without a log line.
            sawDefault = true;
            if (!parseDefaultBehaviourPolicy(*part, settings)) {
                return false;
            }
        }
    }
    // A message with nothing but lists is refused here: at least one rule or default part is
    // needed.
    if (!sawRule && !sawDefault) {
        return false;
    }
    for (std::size_t i = firstRule; i < rules.size(); ++i) {
        PolicyRulesEntity& rule = *rules[i];
        for (const std::wstring& uuid : rule.PolicyRuleAppliesTo) {
            const auto list = listKinds.find(uuid);
            // A UUID without a list part in this message is passed over. If that holds for all of
            // a rule's UUIDs, its list type stays as it was.
            if (list == listKinds.end()) {
                continue;
            }
            const VL::Enums::PolicyRuleListType type = listTypeOf(list->second);
            // The first list found sets the type and the others must agree. A rule applying to a
            // hash list (0) and then a path list (1) takes type 0 at the first and fails at the
            // second; two path lists pass.
            if (rule.PolicyRuleListType == VL::Enums::PolicyRuleListType::Undefined) {
                rule.PolicyRuleListType = type;
            } else if (rule.PolicyRuleListType != type) {
                VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
                       L"The server gave us different list types for the same policy rule. This is yet supported "
                       L"(not expected in 1.0. nor in 2.0). Cancel parsing.");
                return false;
            }
        }
    }
    return true;
}

// Fills a new record and appends it as the last step, so a refused rule never leaves a half-filled
// record in `rules`. One refusal makes readPolicyRules give up the whole policy.
bool MimeReader::parsePolicyRule(const CMimeBody& part, std::int32_t priority, Records<PolicyRulesEntity>& rules)
{
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Parsing a 'application/x-vlmx-policy-rule' block.");
    // The user's row comes from initialize, not from the `settings` that the default part is
    // written to.
    if (_settings == nullptr) {
        return false;
    }
    auto rule = std::make_shared<PolicyRulesEntity>();
    rule->UserUUID = _settings->UserUUID;
    rule->PolicyRulePriority = priority;
    rule->IsLocal = false;

    bool missing = false;
    rule->PolicyRuleUUID = F::getWString(part, "Policy-Rule-UUID", true, missing);
    // `missing` is tested first, so the type is not read for a rule without a UUID.
    if (missing || !F::getEnum(part, "Policy-Rule-Type", true, rule->PolicyRuleType)) {
        return false;
    }
    const std::wstring appliesTo = F::getWString(part, "Policy-Rule-Applies-To", true, missing);
    if (missing) {
        return false;
    }
    // "A;B" names two lists. The pieces are later looked up as exact keys among the List-UUID
    // values, so a difference in case or spacing would mean no match.
    split(false, appliesTo, L";", rule->PolicyRuleAppliesTo);

    VL::Enums::ExtendedTrustForParsing trust = VL::Enums::ExtendedTrustForParsing::Undefined;
    // A false from any of these three refuses the rule, and evaluation stops at the first one.
    if (!F::getEnum(part, "Extended-Trust", false, trust) ||
        !F::getEnum(part, "Required-File-Signature-Validity-For-Match", false, rule->RequiredFileSignatureValidity) ||
        !F::getBool3(part, "File-Signatures-Are-Valid-When-Expired", false, rule->FileSignatureValidWhenExpired)) {
        return false;
    }
    // The parsing texts and the stored trust levels share their numbers (0, 2, 3).
    rule->ExtendedTrust = static_cast<VL::Enums::ExtendedTrust>(static_cast<std::int32_t>(trust));

    // The body of the part is the rule's message text, and a rule without one is refused.
    if (part.getContent().empty()) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"The policy rule '%s' has no message.", rule->PolicyRuleUUID);
        return false;
    }
    rule->PolicyRuleMessage = VL::Platform::Text::fromUtf8(part.getContent());
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"- Policy rule message: %s", rule->PolicyRuleMessage);
    rules.push_back(std::move(rule));
    return true;
}

// Writes straight into the caller's `settings`, field by field. On false the fields read before
// the failing one have already changed, so the row must not be used.
bool MimeReader::parseDefaultBehaviourPolicy(const CMimeBody& part, SettingsEntity& settings)
{
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Parsing the 'application/x-vlmx-default-behaviour-policy' block.");
    if (!F::getEnum(part, "Policy-Type-If-None-Match", true, settings.PolicyTypeIfNoneMatch)) {
        return false;
    }
    bool missing = false;
    settings.ReportNoneMatchAsPolicyRuleUUID = F::getWString(part, "Report-None-Match-As-Policy-Rule-UUID", true, missing);
    // Evaluated from left to right: a missing UUID leaves the last two settings untouched.
    return !missing &&
           F::getEnum(part, "Policy-Type-If-New-Content-And-Offline", true, settings.PolicyTypeIfNewContentAndOffline) &&
           F::getEnum(part, "Policy-Type-If-Agent-Non-Operational", true, settings.PolicyTypeIfAgentNoneOperational);
}

// Same guard as in parsePolicyRules: an exception becomes false, and records already appended to
// the four vectors stay there.
bool MimeReader::parseLists(Records<ListsEntity>& lists, Records<CertificateListsEntity>& certificateLists,
                            Records<HashListsEntity>& hashLists, Records<PathListsEntity>& pathLists)
{
    try {
        return readLists(lists, certificateLists, hashLists, pathLists);
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Couldn't read the lists: %S.", e.what());
        return false;
    }
}

// Appends one list record per list part and has parseList add the entries. A part with an
// unreadable kind, UUID or action is skipped, while an unsupported action or a failed entry ends
// the whole reading.
bool MimeReader::readLists(Records<ListsEntity>& lists, Records<CertificateListsEntity>& certificateLists,
                           Records<HashListsEntity>& hashLists, Records<PathListsEntity>& pathLists)
{
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Parsing the 'multipart/x-vlmx-lists' block.");
    for (const CMimeBody* part : _leaves) {
        MimeContentType kind = MimeContentType::Undefined;
        // Rule, default and other parts share the same leaves and are passed over here.
        if (!readKind(*part, kind) || !isListKind(kind)) {
            continue;
        }
        bool missing = false;
        const std::wstring uuid = F::getWString(*part, "List-UUID", true, missing);
        if (missing) {
            VL_LOG(LogLevel::WARN, LogCategory::HTTP, L"Skipping the block.");
            continue;
        }
        VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Parsing '%S: %s'.", "List-UUID", uuid);
        auto list = std::make_shared<ListsEntity>();
        // Without settings the record gets 0, but the first entry to be added then fails in
        // addListEntry and ends the call.
        list->SettingsID = _settings != nullptr ? _settings->SettingsID : 0;
        list->ListUUID = uuid;
        // Appended before the action is read, so a part skipped for its action still keeps its
        // place as a list without entries.
        lists.push_back(std::move(list));
        // Counted over the whole vector, including lists the caller had put there: with two
        // already present, the next list gets position 2. Hash entries refer to their list by this
        // number, so `lists` must not be reordered or thinned out afterwards.
        const auto position = static_cast<std::int64_t>(lists.size() - 1);

        VL::Enums::MimeListAction action = VL::Enums::MimeListAction::Undefined;
        if (!F::getEnum(*part, "List-Action-Type", true, action)) {
            logSkipped("List-Action-Type");
            continue;
        }
        if (action != VL::Enums::MimeListAction::AddOrReplaceList) {
            VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
                   L"Currently only '%S' is supported ('%S' was given). Aborting the parsing, as incremental update "
                   L"is not yet supported.",
                   "Add-Or-Replace-List", VL::Enums::toString(action));
            // Lists read before this one remain in the vectors; the caller has to drop them.
            return false;
        }
        if (!parseList(*part, kind, uuid, position, certificateLists, hashLists, pathLists)) {
            return false;
        }
    }
    return true;
}

bool MimeReader::parseList(const CMimeBody& part, MimeContentType kind, const std::wstring& listUuid,
                           std::int64_t listPosition, Records<CertificateListsEntity>& certificateLists,
                           Records<HashListsEntity>& hashLists, Records<PathListsEntity>& pathLists)
{
    // A list without content is valid and simply has no entries.
    if (part.getContent().empty()) {
        return true;
    }
    const std::wstring content = VL::Platform::Text::fromUtf8(part.getContent());
    std::uint32_t added = 0;
    std::size_t start = 0;
    // Lines end at LF; a last line without one is still read, an empty rest after the last LF
    // is no line.
    while (start < content.size()) {
        // With "a\nb" the first round finds LF at 1, takes "a" and moves to 2; the second finds
        // none, takes "b" and sets start to 3, the size, which ends the loop.
        const std::size_t lf = content.find(L'\n', start);
        const std::wstring line =
            trimmedLine(content.substr(start, lf == std::wstring::npos ? std::wstring::npos : lf - start));
        start = lf == std::wstring::npos ? content.size() : lf + 1;
        // An empty hash would make the store refuse the whole policy; empty path and certificate
        // patterns are stored and never match.
        if (line.empty() && kind == MimeContentType::Sha1List) {
            continue;
        }
        if (!addListEntry(kind, line, listUuid, listPosition, certificateLists, hashLists, pathLists)) {
            return false;
        }
        // Counts stored entries, so skipped blank hash lines are not included.
        ++added;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Total number of added entities are %u", added);
    return true;
}

// Appends one record to the vector that fits the kind. Hash entries are tied to their list by
// SettingsID and position, path and certificate entries by the user's UUID and the list's UUID.
bool MimeReader::addListEntry(MimeContentType kind, const std::wstring& line, const std::wstring& listUuid,
                              std::int64_t listPosition, Records<CertificateListsEntity>& certificateLists,
                              Records<HashListsEntity>& hashLists, Records<PathListsEntity>& pathLists)
{
    if (_settings == nullptr) {
        return false;
    }
    switch (kind) {
    case MimeContentType::Sha1List: {
        auto entry = std::make_shared<HashListsEntity>();
        entry->SettingsID = _settings->SettingsID;
        entry->Hash = line;
        entry->ListID = listPosition;
        hashLists.push_back(std::move(entry));
        return true;
    }
    case MimeContentType::PathList: {
        auto entry = std::make_shared<PathListsEntity>();
        entry->UserUUID = _settings->UserUUID;
        entry->Path = line;
        entry->ListUUID = listUuid;
        pathLists.push_back(std::move(entry));
        return true;
    }
    case MimeContentType::CertificatePathList: {
        auto entry = std::make_shared<CertificateListsEntity>();
        entry->UserUUID = _settings->UserUUID;
        entry->Certificate = line;
        entry->ListUUID = listUuid;
        certificateLists.push_back(std::move(entry));
        return true;
    }
    // readLists lets just the three list kinds through; a new kind added to isListKind needs its
    // own case here, or its first entry fails the call.
    default:
        return false;
    }
}

}  // namespace VL::MIME
