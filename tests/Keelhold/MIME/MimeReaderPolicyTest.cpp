// MimeReader::parsePolicyRules and parseLists.
#include "MimeReaderFixtures.h"

#include "VlAgentCommon/Strings/StringHelpers.h"

namespace {

using namespace VL::Test;
namespace Entities = VL::DBAdapter::Entities;
namespace Enums = VL::Enums;
using Reader = VL::MIME::MimeReader;

const std::string kHashList = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kPathList = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kCertList = "cccccccc-0000-4000-8000-000000000003";

ReplyPart rule(const std::string& uuid, const std::string& appliesTo, std::string message = "Rule message")
{
    return leaf("application/x-vlmx-policy-rule",
                {{"Policy-Rule-UUID", uuid}, {"Policy-Rule-Type", "Deny-Execution"}, {"Policy-Rule-Applies-To", appliesTo}},
                std::move(message));
}

ReplyPart defaultBehaviour(const std::string& ifNoneMatch = "Allow-Execution")
{
    return leaf("application/x-vlmx-default-behaviour-policy",
                {{"Policy-Type-If-None-Match", ifNoneMatch},
                 {"Report-None-Match-As-Policy-Rule-UUID", "dddddddd-0000-4000-8000-000000000004"},
                 {"Policy-Type-If-New-Content-And-Offline", "Report-Execution-As-Deny"},
                 {"Policy-Type-If-Agent-Non-Operational", "Report-Execution-As-Allow"}});
}

ReplyPart list(const std::string& type, const std::string& uuid, std::string content,
               const std::string& action = "Add-Or-Replace-List")
{
    return leaf(type, {{"List-UUID", uuid}, {"List-Action-Type", action}}, std::move(content));
}

ReplyPart hashList(std::string content) { return list("application/x-vlmx-sha1-list", kHashList, std::move(content)); }
ReplyPart pathList(std::string content) { return list("application/x-vlmx-path-list", kPathList, std::move(content)); }

// A reply as the server sends it: properties, the rules container, the lists container (a
// container only when it has parts).
std::string policyReply(std::vector<ReplyPart> rules, std::vector<ReplyPart> lists)
{
    std::vector<ReplyPart> parts{properties()};
    if (!rules.empty()) parts.push_back(container("multipart/x-vlmx-policy-rules", std::move(rules)));
    if (!lists.empty()) parts.push_back(container("multipart/x-vlmx-lists", std::move(lists)));
    return reply(std::move(parts));
}

class MimeReaderPolicyTest : public MimeReaderTestBase {
protected:
    bool parseRules(const std::string& text)
    {
        _rules.clear();
        _settings = _row;
        return initialize(text) && _reader.parsePolicyRules(_settings, _rules);
    }
    bool parseLists(const std::string& text)
    {
        _lists.clear();
        _certificates.clear();
        _hashes.clear();
        _paths.clear();
        return initialize(text) && _reader.parseLists(_lists, _certificates, _hashes, _paths);
    }

    Entities::SettingsEntity _settings;
    Reader::Records<Entities::PolicyRulesEntity> _rules;
    Reader::Records<Entities::ListsEntity> _lists;
    Reader::Records<Entities::CertificateListsEntity> _certificates;
    Reader::Records<Entities::HashListsEntity> _hashes;
    Reader::Records<Entities::PathListsEntity> _paths;
};

TEST_F(MimeReaderPolicyTest, ReadsRulesInOrderWithTheirListTypes)
{
    ReplyPart second = rule("r-2", kPathList + "; unknown-list", "Zweite Regel \xe2\x80\x93 gesperrt");
    second.set("Extended-Trust", "Permanent-System-Modification")
        .set("Required-File-Signature-Validity-For-Match", "Valid")
        .set("File-Signatures-Are-Valid-When-Expired", "True");
    ASSERT_TRUE(parseRules(policyReply({rule("r-1", kHashList), second, defaultBehaviour(), defaultBehaviour("x")},
                                       {hashList("h\r\n"), pathList("p\r\n")})));
    ASSERT_EQ(_rules.size(), 2u);
    const Entities::PolicyRulesEntity& first = *_rules[0];
    EXPECT_EQ(first.UserUUID, _row.UserUUID);
    EXPECT_EQ(first.PolicyRulePriority, 1);
    EXPECT_EQ(first.PolicyRuleUUID, L"r-1");
    EXPECT_EQ(first.PolicyRuleType, Enums::PolicyRuleType::DenyExecution);
    EXPECT_EQ(first.PolicyRuleAppliesTo, std::vector<std::wstring>{fromUtf8(kHashList)});
    EXPECT_EQ(first.PolicyRuleListType, Enums::PolicyRuleListType::Sha1List);
    EXPECT_EQ(first.ExtendedTrust, Enums::ExtendedTrust::Undefined);
    EXPECT_EQ(first.RequiredFileSignatureValidity, Enums::RequiredFileSignatureValidity::Undefined);
    EXPECT_EQ(first.FileSignatureValidWhenExpired, -1);
    EXPECT_EQ(first.PolicyRuleMessage, L"Rule message");
    EXPECT_FALSE(first.IsLocal);

    const Entities::PolicyRulesEntity& next = *_rules[1];
    EXPECT_EQ(next.PolicyRulePriority, 2);
    EXPECT_EQ(next.PolicyRuleAppliesTo, (std::vector<std::wstring>{fromUtf8(kPathList), L"unknown-list"}));
    EXPECT_EQ(next.PolicyRuleListType, Enums::PolicyRuleListType::PathList);
    EXPECT_EQ(next.ExtendedTrust, Enums::ExtendedTrust::TrustLevelVeryHigh);
    EXPECT_EQ(next.RequiredFileSignatureValidity, Enums::RequiredFileSignatureValidity::Valid);
    EXPECT_EQ(next.FileSignatureValidWhenExpired, 1);
    EXPECT_EQ(next.PolicyRuleMessage, L"Zweite Regel \u2013 gesperrt");

    // Only the first default-behaviour part counts (the second one's text would not parse).
    EXPECT_EQ(_settings.PolicyTypeIfNoneMatch, Enums::PolicyRuleType::AllowExecution);
    EXPECT_EQ(_settings.ReportNoneMatchAsPolicyRuleUUID, L"dddddddd-0000-4000-8000-000000000004");
    EXPECT_EQ(_settings.PolicyTypeIfNewContentAndOffline, Enums::PolicyRuleType::ReportExecutionAsDeny);
    EXPECT_EQ(_settings.PolicyTypeIfAgentNoneOperational, Enums::PolicyRuleType::ReportExecutionAsAllow);
}

TEST_F(MimeReaderPolicyTest, RefusesBrokenRuleSets)
{
    ReplyPart badTrust = rule("r-1", kHashList);
    badTrust.set("Extended-Trust", "Medium");
    ReplyPart noType = rule("r-1", kHashList);
    noType.erase("Policy-Rule-Type");
    ReplyPart noUuid = rule("r-1", kHashList);
    noUuid.erase("Policy-Rule-UUID");
    ReplyPart noDefaultField = defaultBehaviour();
    noDefaultField.erase("Policy-Type-If-Agent-Non-Operational");
    struct Case {
        const char* name;
        std::string text;
        std::size_t rulesKept;
    };
    const Case cases[] = {
        {"a failed first rule stops the parse", policyReply({noUuid, rule("r-2", kHashList)}, {}), 0},
        {"a failed second rule keeps the first", policyReply({rule("r-1", kHashList), noType}, {}), 1},
        {"a rule without message", policyReply({rule("r-1", kHashList, "")}, {}), 0},
        {"an unknown trust text", policyReply({badTrust}, {}), 0},
        {"only lists", policyReply({}, {hashList("h\r\n")}), 0},
        {"a broken default behaviour", policyReply({noDefaultField}, {}), 0},
        {"one rule on a hash list and a path list",
         policyReply({rule("r-1", kHashList + ";" + kPathList)}, {hashList("h"), pathList("p")}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseRules(c.text));
        EXPECT_EQ(_rules.size(), c.rulesKept);
    }
    EXPECT_TRUE(hasLog(L"The server gave us different list types for the same policy rule.", L"ERROR"));
}

TEST_F(MimeReaderPolicyTest, SkipsPartsWithoutAKnownType)
{
    ReplyPart untyped = rule("r-0", kHashList);
    untyped.erase("Content-Type");
    ASSERT_TRUE(parseRules(policyReply({untyped, leaf("text/plain", {}, "hello"), rule("r-1", kHashList)}, {})));
    ASSERT_EQ(_rules.size(), 1u);
    EXPECT_EQ(_rules[0]->PolicyRuleUUID, L"r-1");
    EXPECT_EQ(_rules[0]->PolicyRulePriority, 1);
    EXPECT_TRUE(hasLog(L"No Content-Type in one MIME block or couldn't parse it. Skipping the block.", L"WARN"));
}

TEST_F(MimeReaderPolicyTest, ReadsListEntriesLineByLine)
{
    const std::string h1(40, 'A'), h2(40, 'b');
    struct Case {
        const char* name;
        ReplyPart part;
        std::vector<std::wstring> entries;
    };
    const Case cases[] = {
        {"hash lines ended by CR LF", hashList(h1 + "\r\n" + h2 + "\r\n"), {fromUtf8(h1), fromUtf8(h2)}},
        {"blank hash lines give no entry", hashList("\r\n" + h1 + "\r\n \r\n\r\n" + h2 + "\r\n\r\n"),
         {fromUtf8(h1), fromUtf8(h2)}},
        {"a last line without a line end", hashList(h1 + "\n" + h2), {fromUtf8(h1), fromUtf8(h2)}},
        {"empty content", hashList(""), {}},
        {"a blank path line is kept", pathList("C:\\A\\*\r\n\r\n  D:\\B\u00fc\\  \r\n"),
         {L"C:\\A\\*", L"", L"D:\\B\u00fc\\"}},
        {"paths are UTF-8", pathList("D:\\B\xc3\xbc\\"), {L"D:\\B\u00fc\\"}},
        {"certificates", list("application/x-vlmx-certificate-path-list", kCertList, "CN=One\r\nCN=Two"),
         {L"CN=One", L"CN=Two"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(parseLists(policyReply({}, {pathList("first"), c.part})));
        ASSERT_EQ(_lists.size(), 2u);
        EXPECT_EQ(_lists[1]->SettingsID, _row.SettingsID);
        std::vector<std::wstring> entries;
        for (const auto& e : _hashes) {
            EXPECT_EQ(e->SettingsID, _row.SettingsID);
            EXPECT_EQ(e->ListID, 1);  // the list's position in the list records
            entries.push_back(e->Hash);
        }
        for (std::size_t i = 1; i < _paths.size(); ++i) {
            EXPECT_EQ(_paths[i]->UserUUID, _row.UserUUID);
            EXPECT_EQ(_paths[i]->ListUUID, fromUtf8(kPathList));
            entries.push_back(_paths[i]->Path);
        }
        for (const auto& e : _certificates) {
            EXPECT_EQ(e->ListUUID, fromUtf8(kCertList));
            entries.push_back(e->Certificate);
        }
        EXPECT_EQ(entries, c.entries);
    }
}

TEST_F(MimeReaderPolicyTest, ListActionsOtherThanReplaceAbort)
{
    ReplyPart noAction = pathList("skipped");
    noAction.erase("List-Action-Type");
    ReplyPart noUuid = pathList("skipped too");
    noUuid.erase("List-UUID");
    // A list without action is kept without entries and the next one is read.
    ASSERT_TRUE(parseLists(policyReply({}, {noUuid, noAction, hashList(std::string(40, 'c'))})));
    EXPECT_EQ(_lists.size(), 2u);
    EXPECT_TRUE(_paths.empty());
    EXPECT_EQ(_hashes.size(), 1u);
    EXPECT_TRUE(hasLog(L"No List-Action-Type in one MIME block or couldn't parse it.", L"WARN"));

    const ReplyPart incremental = list("application/x-vlmx-sha1-list", kHashList, std::string(40, 'c'), "Add-To-List");
    EXPECT_FALSE(parseLists(policyReply({}, {incremental, pathList("not read")})));
    EXPECT_EQ(_lists.size(), 1u);
    EXPECT_TRUE(_hashes.empty() && _paths.empty());
    EXPECT_TRUE(hasLog(L"Currently only 'Add-Or-Replace-List' is supported ('Add-To-List' was given).", L"ERROR"));
}

}  // namespace
