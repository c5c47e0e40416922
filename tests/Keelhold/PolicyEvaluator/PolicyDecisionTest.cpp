/*
 * Checks which source decides whether a file may run, and what is reported about that decision. A
 * test fills the stores through `basePolicy`, adds rows of its own where needed, and passes a
 * `PolicyQuery` to `decide`. The large table walks through trusted hashes, stored rules by
 * priority, lockdown, offline and none-match defaults, and the answer of a scripted HTTP server.
 * That server lives through the whole table and keeps its recorded requests, so each case counts
 * only those added since it began. The remaining tests cover unknown users, lookup by SID, log
 * lines and parallel use.
 */
#include "PolicyWorld.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "vlserver/PolicyReply.h"
#include "vlserver/ScriptedServer.h"

#include <chrono>

#include <atomic>
#include <ctime>
#include <optional>
#include <thread>

namespace {

using namespace VL::Test;
using VL::TestServer::PolicyReply;

// State of the SYSTEM user's settings row. `None` writes no row and `Off` writes one with lockdown
// off; the other three switch lockdown on and differ in the requested mode.
enum class System { None, Off, Enabled, ReportedAsEnabled, Disabled };
// `Valid` and `Expired` differ only in the end date, so a differing decision can come only from
// the validity period.
enum class Signer { None, Valid, Expired };
// Where the user's server address leads: nowhere, to a server that answers 500, or to one
// that answers with `answer`.
enum class Server { Absent, Refuses, Answers };

// Builds the signer handed over with a query. The dates are relative to the current time, so the
// cases do not go stale.
SignerInfo signer(Signer kind)
{
    SignerInfo s;
    if (kind == Signer::None) {
        // An unsigned file is a default-constructed `SignerInfo`.
        return s;
    }
    const std::int64_t now = std::time(nullptr);
    s.issuer = L"CN=Root";
    s.subject = L"CN=Vendor Ltd";
    // Issuer and subject in one line, in the form the certificate patterns are written for. The
    // stored pattern begins with a small "issuer", so matching it also needs case to be ignored.
    s.description = L"Issuer: CN=Root //// Subject: CN=Vendor Ltd";
    s.isTrusted = true;
    s.notBefore = now - 86400;
    // Both kinds became valid a day (86400 seconds) ago. The valid one lasts another day, the
    // expired one ended an hour ago.
    s.notAfter = kind == Signer::Valid ? now + 86400 : now - 3600;
    return s;
}

// Wraps a policy in a successful answer that also carries the server's UUID header.
VL::TestServer::Answer policyAnswer(const PolicyReply& reply)
{
    return {.status = 200, .headers = {{"X-VELMX-Server-UUID", "server-uuid"}}, .body = reply.text()};
}

// Adds the common starting policy to the stores and helpers of `PolicyWorld`.
class PolicyDecisionTest : public PolicyWorld {
protected:
    // The policy every case starts from: hash 1 denied, hash 2 in two lists (one allowed),
    // a denied folder, an allowed signer that must be valid even when expired, and the SYSTEM
    // user's lockdown rule (twice: the last message wins).
    void basePolicy(System system, const std::function<void(E::SettingsEntity&)>& tweakUser)
    {
        // The row is changed before it is stored, so a case can set client state, defaults or
        // server address without an update afterwards.
        E::SettingsEntity user = userRow();
        if (tweakUser) {
            tweakUser(user);
        }
        beginBatch();
        // Hash lists hang off this row's id, so the user has to be stored before them. The tests
        // also compare the id with the one a decision reports.
        userId = addSettings(user);
        if (system != System::None) {
            E::SettingsEntity s = systemRow();
            // `Off` also gets `Enabled` as its requested mode below, so it is this flag alone that
            // keeps lockdown from applying.
            s.IsLockdownEnabled = system != System::Off;
            s.RequestedLockdownMode = system == System::ReportedAsEnabled ? En::ClientLockdownMode::ReportedAsEnabled
                                      : system == System::Disabled        ? En::ClientLockdownMode::Disabled
                                                                          : En::ClientLockdownMode::Enabled;
            addSettings(s);
            // Both rows have the same uuid and differ in priority and message, so the reported
            // text shows which of them was taken.
            addRule({.uuid = L"lockdown-rule", .priority = 1, .listType = En::PolicyRuleListType::PathList,
                     .user = kSystemUuid, .message = L"first lockdown message"});
            addRule({.uuid = L"lockdown-rule", .priority = 2, .listType = En::PolicyRuleListType::PathList,
                     .user = kSystemUuid, .message = L"last lockdown message"});
        }
        // Names no list, so it never matches a file by itself. It is there for trusted hash rows
        // to refer to, and is stored even when there is no SYSTEM settings row.
        addRule({.uuid = L"trusted-source-rule", .priority = 3, .listType = En::PolicyRuleListType::PathList,
                 .user = kSystemUuid});
        addHash(userId, addList(userId, L"L-deny"), hashOf(1));
        // No rule refers to L-other. Hash 2 is put there first to show that a match in an unused
        // list does not hide the one in L-allow.
        addHash(userId, addList(userId, L"L-other"), hashOf(2));
        addHash(userId, addList(userId, L"L-allow"), hashOf(2));
        // Priorities are spaced by ten so that cases can slip rules in between: 5 comes before
        // this one, 15 between it and allow-hash. No type or list type is given here, and the
        // outcome is a denial by hash.
        addRule({.uuid = L"deny-hash", .priority = 10, .appliesTo = {L"L-deny"}});
        addRule({.uuid = L"allow-hash", .priority = 20, .type = En::PolicyRuleType::AllowExecution,
                 .appliesTo = {L"L-allow"}});
        // The pattern is a regular expression: C:\\blocked\\.* covers whatever lies below that
        // folder.
        addPath(L"P-1", L"C:\\\\blocked\\\\.*");
        addRule({.uuid = L"deny-path", .priority = 30, .listType = En::PolicyRuleListType::PathList,
                 .appliesTo = {L"P-1"}});
        addCertificate(L"C-1", L"issuer: CN=Root //// Subject: CN=Vendor.*");
        // Demands a valid signature and does not let an expired one pass: with `Signer::Expired`
        // the rule is skipped and the none-match default decides.
        addRule({.uuid = L"allow-cert", .priority = 40, .type = En::PolicyRuleType::AllowExecution,
                 .listType = En::PolicyRuleListType::CertificatePathList, .appliesTo = {L"C-1"},
                 .validity = En::RequiredFileSignatureValidity::Valid, .validWhenExpired = 0});
        commitBatch();
    }

    // Zero until `basePolicy` has run.
    std::int64_t userId = 0;
};

// One table for the whole precedence, each row starting from fresh stores. Results read 0 deny, 1
// allow, 2 report as deny, 3 report as allow, and -1 when nothing is set.
TEST_F(PolicyDecisionTest, DecisionsFollowTheOrderOfPrecedence)
{
    const std::wstring none = L"none-match-rule";
    // In no list of the base policy, so a case with this hash is decided by path, signer or a
    // default.
    const std::wstring unknownHash = hashOf(9);
    // Being connected is one condition for asking the server. The file must also have a hash and
    // be neither trusted nor inventoried, the user needs a policy, and lockdown must be off.
    auto connected = [](E::SettingsEntity& u) { u.ClientState = En::ClientState::Connected; };

    // The answer's hashes may come in lower case.
    PolicyReply allowH1;
    allowH1.rules = {{.uuid = "allow-server", .appliesTo = "S-list", .message = "message of allow-server"}};
    // The rule picks its list by uuid, so S-unused in front must not be taken instead. In S-list
    // the matching hash stands last, behind lines of other lengths that must be passed over.
    allowH1.lists = {{.uuid = "S-unused", .lines = {"deadbeef"}},
                     {.uuid = "S-list", .lines = {"00000000000000000000000000000000000000001",
                                                  "000000000000000000000000000000000000000000",
                                                  "0000000000000000000000000000000000000001"}}};
    PolicyReply serverPath;
    serverPath.rules = {{.uuid = "deny-server-path", .type = "Report-Execution-As-Deny", .appliesTo = "SP",
                         .message = "message of deny-server-path"}};
    // SP-not has the same content type but is not named by the rule, and its folder does not fit
    // the path either.
    serverPath.lists = {{.contentType = "application/x-vlmx-path-list", .uuid = "SP-not", .lines = {"C:\\\\other\\\\.*"}},
                        {.contentType = "application/x-vlmx-path-list", .uuid = "SP", .lines = {"C:\\\\app\\\\.*"}}};
    PolicyReply serverCert;
    // Asks for no valid signature, so the expired signer of its case still matches, unlike with
    // the stored allow-cert rule.
    serverCert.rules = {{.uuid = "allow-server-cert", .type = "Report-Execution-As-Allow", .appliesTo = "SC",
                         .message = "message of allow-server-cert"}};
    serverCert.lists = {{.contentType = "application/x-vlmx-certificate-path-list", .uuid = "SC",
                         .lines = {"Issuer: CN=Root.*"}}};
    // Shared by all cases; only its handler is replaced for each one.
    VL::TestServer::ScriptedServer server;
    const std::wstring serverApi = toWide(server.baseUrl()) + L"/vlserver/level-0/mime-api/";

    // Inputs first, then the expected decision. Designated initializers have to follow the order
    // of declaration, so a new field belongs where the rows can name it in sequence.
    struct Case {
        const char* name;
        System system = System::Off;
        std::function<void(E::SettingsEntity&)> user;
        // Runs after the base policy is stored, so it adds to that policy or outranks it by
        // priority.
        std::function<void()> extra;
        std::wstring hash;
        std::wstring path = L"C:\\app\\x.exe";
        Signer signer = Signer::None;
        Server server = Server::Absent;
        // Left null, the server replies with status 500.
        const PolicyReply* answer = nullptr;
        // expected
        std::int32_t result;
        // What decided: 0 a rule, 1 lockdown, 2 the offline default, 3 the none-match default, 5 a
        // trusted hash.
        std::int32_t type;
        std::wstring rule;
        // Stays empty where a default or a trusted hash decides: the rule is then named by its
        // uuid without a message.
        std::wstring message;
        // -1 means no extended trust. The cases show `TrustLevelMedium` as 0 and `TrustLevelHigh`
        // as 2.
        std::int32_t trust = -1;
        // Requests the server must have received for this case. Zero is a check too: a needless
        // question fails the case.
        std::size_t questions = 0;
        std::chrono::milliseconds answerIn{0};  // when the start's answer is due; 0: no bound
    };
    // The rows hold lambdas on the fixture and pointers to the replies above, so those have to
    // outlive the table.
    const Case cases[] = {
        {.name = "no rule matches: the user's none-match default", .hash = unknownHash, .result = 3, .type = 3,
         .rule = none},
        {.name = "hash list rule", .hash = hashOf(1), .result = 0, .type = 0, .rule = L"deny-hash",
         .message = L"message of deny-hash"},
        {.name = "one hash in two lists: any list counts", .hash = hashOf(2), .result = 1, .type = 0,
         .rule = L"allow-hash", .message = L"message of allow-hash"},
        {.name = "path list rule, case ignored", .hash = unknownHash, .path = L"C:\\BLOCKED\\y.exe", .result = 0,
         .type = 0, .rule = L"deny-path", .message = L"message of deny-path"},
        {.name = "certificate rule, valid signer", .hash = unknownHash, .signer = Signer::Valid, .result = 1,
         .type = 0, .rule = L"allow-cert", .message = L"message of allow-cert"},
        {.name = "certificate rule wants a valid signer: expired is not", .hash = unknownHash,
         .signer = Signer::Expired, .result = 3, .type = 3, .rule = none},
        {.name = "trusted hash beats a deny rule",
         .extra = [this] { addTrusted(hashOf(1), L"trusted-source-rule", En::ExtendedTrust::TrustLevelHigh); },
         .hash = hashOf(1), .result = 1, .type = 5, .rule = L"trusted-source-rule", .trust = 2},
        {.name = "a trusted row whose rule is gone does not count; a later one does",
         .extra =
             [this] {
                 // The stronger trust level sits on the row whose rule does not exist. Expecting
                 // trust 0 and not a higher level proves that the second row was used.
                 addTrusted(hashOf(1), L"gone-rule", En::ExtendedTrust::TrustLevelVeryHigh);
                 addTrusted(hashOf(1), L"trusted-source-rule", En::ExtendedTrust::TrustLevelMedium);
             },
         .hash = hashOf(1), .result = 1, .type = 5, .rule = L"trusted-source-rule", .trust = 0},
        {.name = "only a trusted row whose rule is gone",
         .extra = [this] { addTrusted(hashOf(1), L"gone-rule", En::ExtendedTrust::TrustLevelVeryHigh); },
         .hash = hashOf(1), .result = 0, .type = 0, .rule = L"deny-hash", .message = L"message of deny-hash"},
        {.name = "a rule granting extended trust beats the trusted hash",
         .extra =
             [this] {
                 // Three sources compete for hash 1. Among the rules deny-first wins with priority
                 // 5 over 10 and 50, and because it grants extended trust itself it also beats the
                 // trusted hash, although it denies. P-none is no stored list; the match in L-deny
                 // is enough.
                 addTrusted(hashOf(1), L"trusted-source-rule", En::ExtendedTrust::TrustLevelHigh);
                 addRule({.uuid = L"trust-grant", .priority = 50, .type = En::PolicyRuleType::AllowExecution,
                          .appliesTo = {L"L-deny"}, .trust = En::ExtendedTrust::TrustLevelVeryHigh});
                 addRule({.uuid = L"deny-first", .priority = 5, .appliesTo = {L"P-none", L"L-deny"},
                          .trust = En::ExtendedTrust::TrustLevelMedium});
             },
         .hash = hashOf(1), .result = 0, .type = 0, .rule = L"deny-first", .message = L"message of deny-first",
         .trust = 0},
        {.name = "lower priority number first",
         .extra = [this] { addRule({.uuid = L"early-allow", .priority = 5, .type = En::PolicyRuleType::AllowExecution,
                                    .appliesTo = {L"L-deny"}}); },
         .hash = hashOf(1), .result = 1, .type = 0, .rule = L"early-allow", .message = L"message of early-allow"},
        {.name = "priority, not insertion order",
         .extra = [this] { addRule({.uuid = L"late-deny", .priority = 15, .appliesTo = {L"L-allow"}}); },
         .hash = hashOf(2), .result = 0, .type = 0, .rule = L"late-deny", .message = L"message of late-deny"},
        {.name = "a rule without lists, of another list type or with an empty list name never matches",
         .extra =
             [this] {
                 // These four rules allow and come before deny-path with its priority 30. If one
                 // of them matched, the result would be 1 instead of 0.
                 addRule({.uuid = L"no-lists", .priority = 1, .type = En::PolicyRuleType::AllowExecution});
                 // P-1 does contain a pattern for this path, so only the undefined list type keeps
                 // the rule from matching.
                 addRule({.uuid = L"no-type", .priority = 2, .type = En::PolicyRuleType::AllowExecution,
                          .listType = En::PolicyRuleListType::Undefined, .appliesTo = {L"P-1"}});
                 addRule({.uuid = L"empty-list", .priority = 3, .type = En::PolicyRuleType::AllowExecution,
                          .listType = En::PolicyRuleListType::PathList, .appliesTo = {L""}});
                 addRule({.uuid = L"empty-cert-list", .priority = 4, .type = En::PolicyRuleType::AllowExecution,
                          .listType = En::PolicyRuleListType::CertificatePathList, .appliesTo = {L""}});
             },
         .hash = unknownHash, .path = L"C:\\blocked\\z.exe", .signer = Signer::Valid, .result = 0, .type = 0,
         .rule = L"deny-path", .message = L"message of deny-path"},
        {.name = "lockdown, mode enabled", .system = System::Enabled, .hash = unknownHash, .result = 0, .type = 1,
         .rule = L"lockdown-rule", .message = L"last lockdown message"},
        {.name = "lockdown, mode reported as enabled", .system = System::ReportedAsEnabled, .hash = unknownHash,
         .result = 2, .type = 1, .rule = L"lockdown-rule", .message = L"last lockdown message"},
        {.name = "lockdown, another mode allows", .system = System::Disabled, .hash = unknownHash, .result = 1,
         .type = 1, .rule = L"lockdown-rule", .message = L"last lockdown message"},
        {.name = "lockdown allows inventoried files", .system = System::Enabled,
         .extra = [this] { addInventory(hashOf(9)); }, .hash = unknownHash, .result = 1, .type = 1,
         .rule = L"lockdown-rule", .message = L"last lockdown message"},
        {.name = "lockdown: a matching rule still decides", .system = System::Enabled, .hash = hashOf(2), .result = 1,
         .type = 0, .rule = L"allow-hash", .message = L"message of allow-hash"},
        {.name = "lockdown: the user's offline default is not consulted", .system = System::Enabled,
         .user = [](E::SettingsEntity& u) { u.ClientState = En::ClientState::NotConnected; }, .hash = unknownHash,
         .result = 0, .type = 1, .rule = L"lockdown-rule", .message = L"last lockdown message"},
        {.name = "offline, new content",
         .user = [](E::SettingsEntity& u) { u.ClientState = En::ClientState::NotConnected; }, .hash = unknownHash,
         .result = 2, .type = 2, .rule = none},
        {.name = "offline, inventoried file: the none-match default",
         .user = [](E::SettingsEntity& u) { u.ClientState = En::ClientState::NotConnected; },
         .extra = [this] { addInventory(hashOf(9)); }, .hash = unknownHash, .result = 3, .type = 3, .rule = none},
        {.name = "rebuilding: the none-match default even for new content",
         .user = [](E::SettingsEntity& u) { u.ClientState = En::ClientState::RebuildingDatabase; },
         .hash = unknownHash, .result = 3, .type = 3, .rule = none},
        {.name = "an empty default column gives -1",
         .user = [](E::SettingsEntity& u) { u.PolicyTypeIfNoneMatch = En::PolicyRuleType::Undefined; },
         .hash = unknownHash, .result = -1, .type = 3, .rule = none},
        {.name = "no SYSTEM row", .system = System::None, .hash = hashOf(1), .result = 0, .type = 0,
         .rule = L"deny-hash", .message = L"message of deny-hash"},
        {.name = "a hash that is not 40 hexadecimal digits is no hash",
         .extra = [this] { addTrusted(L"not-a-hash", L"trusted-source-rule", En::ExtendedTrust::TrustLevelHigh); },
         .hash = L"not-a-hash", .result = 3, .type = 3, .rule = none},
        // The server's one-file answer, for a connected user and a file neither trusted nor known.
        {.name = "server answer: its rule decides, stored rules unread", .user = connected, .hash = hashOf(1),
         .server = Server::Answers, .answer = &allowH1, .result = 1, .type = 0, .rule = L"allow-server",
         .message = L"message of allow-server", .questions = 1},
        {.name = "server answer: path rule", .user = connected, .hash = unknownHash, .server = Server::Answers,
         .answer = &serverPath, .result = 2, .type = 0, .rule = L"deny-server-path",
         .message = L"message of deny-server-path", .questions = 1},
        {.name = "server answer: certificate rule", .user = connected, .hash = unknownHash, .signer = Signer::Expired,
         .server = Server::Answers, .answer = &serverCert, .result = 3, .type = 0, .rule = L"allow-server-cert",
         .message = L"message of allow-server-cert", .questions = 1},
        {.name = "server refuses: stored rules", .user = connected, .hash = hashOf(1), .server = Server::Refuses,
         .result = 0, .type = 0, .rule = L"deny-hash", .message = L"message of deny-hash", .questions = 1},
        {.name = "no server: stored rules", .user = connected, .hash = hashOf(1),
         .server = Server::Absent, .result = 0, .type = 0, .rule = L"deny-hash",
         .message = L"message of deny-hash"},
        {.name = "inventoried files are never asked about", .user = connected,
         .extra = [this] { addInventory(hashOf(9)); }, .hash = unknownHash, .server = Server::Answers,
         .answer = &serverPath, .result = 3, .type = 3, .rule = none},
        {.name = "trusted files are never asked about", .user = connected,
         .extra = [this] { addTrusted(hashOf(9), L"trusted-source-rule", En::ExtendedTrust::TrustLevelHigh); },
         .hash = unknownHash, .server = Server::Answers, .answer = &serverPath, .result = 1, .type = 5,
         .rule = L"trusted-source-rule", .trust = 2},
        {.name = "no question in lockdown", .system = System::Enabled, .user = connected, .hash = unknownHash,
         .server = Server::Answers, .answer = &serverPath, .result = 0, .type = 1, .rule = L"lockdown-rule",
         .message = L"last lockdown message"},
        {.name = "no question without a policy",
         .user = [](E::SettingsEntity& u) {
             // The user is connected on purpose, so the empty policy uuid is the only reason left
             // for not asking.
             u.ClientState = En::ClientState::Connected;
             u.PolicyUUID.clear();
         },
         .hash = unknownHash, .server = Server::Answers, .answer = &serverPath, .result = 3, .type = 3,
         .rule = none},
        {.name = "no question for a user not connected", .hash = unknownHash, .server = Server::Answers,
         .answer = &serverPath, .result = 3, .type = 3, .rule = none},
        {.name = "no question for a file without a hash", .user = connected, .hash = L"",
         .server = Server::Answers, .answer = &serverPath, .result = 3, .type = 3, .rule = none},
        // Content of no known hash was never read: a signer given with it counts for nothing.
        {.name = "no certificate rule for a file without a hash", .hash = L"", .signer = Signer::Valid, .result = 3,
         .type = 3, .rule = none},
        // The question gets what is left of the start's budget, and is not asked in its last second.
        {.name = "asked while the start's budget lasts", .user = connected, .hash = unknownHash,
         .server = Server::Answers, .answer = &serverPath, .result = 2, .type = 0, .rule = L"deny-server-path",
         .message = L"message of deny-server-path", .questions = 1, .answerIn = std::chrono::seconds(4)},
        {.name = "no question in the budget's last second", .user = connected, .hash = unknownHash,
         .server = Server::Answers, .answer = &serverPath, .result = 3, .type = 3, .rule = none,
         .answerIn = std::chrono::milliseconds(500)},
    };
    for (const Case& c : cases) {
        // Adds the case name to each failure message inside the loop body.
        SCOPED_TRACE(c.name);
        // Removes the rows of the case before; otherwise its extra rules and trusted hashes would
        // take part in this one.
        freshStores();
        // `Absent` still gives the user an address, but one where no server is expected to listen,
        // so asking fails and the stored rules decide.
        const std::wstring api = c.server == Server::Absent ? L"http://127.0.0.1:1/vlserver/level-0/mime-api/" : serverApi;
        // The address is set first and the case's own change second, so a case could override it.
        basePolicy(c.system, [&](E::SettingsEntity& u) {
            u.ServerHost = api;
            if (c.user) {
                c.user(u);
            }
        });
        if (c.extra) {
            c.extra();
        }
        // The server keeps requests across cases. If 3 are recorded here and the case expects one
        // question, 4 must be there afterwards.
        const std::size_t asked = server.requests().size();
        // Captures the current case by reference, which holds only for this pass; the next pass
        // installs its own handler before it decides.
        server.setHandler([&](const VL::TestServer::RecordedRequest&) {
            return c.answer ? policyAnswer(*c.answer) : VL::TestServer::Answer{.status = 500};
        });
        PE::PolicyQuery q;
        q.userUuid = kUser;
        q.fileHash = c.hash;
        q.filePath = c.path;
        q.signer = signer(c.signer);
        // Set just before the decision, so the time spent filling the stores does not use up the
        // budget. With 4 seconds the question is asked; with 500 milliseconds it falls into the
        // last second and is left out.
        if (c.answerIn.count() > 0) q.answerDue = std::chrono::steady_clock::now() + c.answerIn;
        const Decision d = decide(q);
        EXPECT_EQ(c.result, d.result);
        EXPECT_EQ(c.type, d.decisionType);
        EXPECT_EQ(c.rule, d.ruleUuid);
        EXPECT_EQ(c.message, d.ruleMessage);
        EXPECT_EQ(c.trust, d.extendedTrust);
        // Applies the same change to a new row, so the expected policy follows the case: for the
        // user without a policy the reported uuid must be empty as well.
        E::SettingsEntity expectedUser = userRow();
        if (c.user) {
            c.user(expectedUser);
        }
        EXPECT_EQ(expectedUser.PolicyUUID, d.policyUuid);
        EXPECT_EQ(expectedUser.PolicyDescription, d.policyDescription);
        EXPECT_EQ(userId, d.settingsId);
        const auto requests = server.requests();
        // An assertion that ends the whole test, not just this case, when the count is off.
        ASSERT_EQ(asked + c.questions, requests.size());
        for (std::size_t i = asked; i < requests.size(); ++i) {
            // Narrows character by character, which is enough for hashes of plain ASCII digits.
            const std::string hash(c.hash.begin(), c.hash.end());
            // The line end is part of the search, so a longer value that merely starts with the
            // hash would not pass.
            EXPECT_NE(std::string::npos, requests[i].body.find("File-Hash: " + hash + "\r\n"));
            EXPECT_EQ("/vlserver/level-0/mime-api/machine-uuid/user-uuid/inventory/virtual?noUnrelatedRules=true"
                      "&active=false",
                      requests[i].target);
        }
    }
}

// A user who is not stored gets no decision at all, and the outputs must hold their neutral
// values.
TEST_F(PolicyDecisionTest, AnUnknownUserGetsMinusOneAndEmptyOutputs)
{
    // Lockdown is on and hash 1 has a deny rule, yet neither may decide for a stranger.
    basePolicy(System::Enabled, {});
    LogCapture log;
    PE::PolicyQuery q;
    q.userUuid = L"stranger";
    q.fileHash = hashOf(1);
    const Decision d = decide(q);
    EXPECT_EQ(-1, d.result);
    EXPECT_EQ(-1, d.decisionType);
    EXPECT_EQ(-1, d.extendedTrust);
    // The joined text is empty only if each of the four parts is.
    EXPECT_EQ(L"", d.ruleUuid + d.ruleMessage + d.policyUuid + d.policyDescription);
    EXPECT_EQ(0, d.settingsId);
    EXPECT_TRUE(log.has(L"Unknown user given to the policy evaluator: \"stranger\".", L"ERROR"));
}

// The SID leads to the same settings row as the uuid, but rules are looked up by the identity
// given in the query.
TEST_F(PolicyDecisionTest, TheUserIsFoundBySidAndThePolicyIsReported)
{
    basePolicy(System::Off, {});
    PE::PolicyQuery q;
    q.userUuid = kUserSid;
    q.fileHash = hashOf(1);
    const Decision d = decide(q);
    EXPECT_EQ(userId, d.settingsId);
    EXPECT_EQ(L"policy-uuid", d.policyUuid);
    EXPECT_EQ(L"Policy of ann", d.policyDescription);
    // The hash lists hang off the Settings row; the rules are the identity's own.
    EXPECT_EQ(3, d.result);
    // Asked for with `kUser`, hash 1 would be denied by deny-hash. Under the SID that rule is not
    // found, so the none-match default decides.
    EXPECT_EQ(3, d.decisionType);
}

// Follows two decisions through the log: one made by lockdown and one made by a stored rule.
TEST_F(PolicyDecisionTest, DecisionLogLines)
{
    // Lockdown is on while the requested mode is `Disabled`: the contradiction that leads to the
    // warning and to execution being allowed.
    basePolicy(System::Disabled, {});
    LogCapture log;
    PE::PolicyQuery q;
    q.userUuid = kUser;
    q.fileHash = hashOf(9);
    q.filePath = L"C:\\app\\x.exe";
    decide(q);
    EXPECT_TRUE(log.has(L"System is in lockdown but RequestedLockdownMode is=0. This must not be possible! Allow "
                        L"execution.",
                        L"WARN"));
    EXPECT_TRUE(log.has(L"For file 'C:\\app\\x.exe' (is in inventory = false), we will use the lockdown rule from "
                        L"the SYSTEM user: ruleID 'lockdown-rule' and action type 'Allow-Execution'."));
    // The query is reused with its path. Hash 1 matches deny-hash, and a matching rule decides
    // before lockdown is considered.
    q.fileHash = hashOf(1);
    decide(q);
    EXPECT_TRUE(log.has(L"For file 'C:\\app\\x.exe', we found rule with ID 'deny-hash' of list type"));
}

// Four threads share the stores and the evaluator's caches, and each answer must still fit its own
// query.
TEST_F(PolicyDecisionTest, WorkersDecideInParallel)
{
    basePolicy(System::Off, {});
    // Gives P-1 a second pattern with a drive variable, so expansion is exercised in parallel too.
    // D: is the file's own local drive and therefore part of $LocalDrives.
    addPath(L"P-1", L"\\$LocalDrives\\\\shared\\\\.*");
    struct Expect {
        std::wstring hash;
        std::wstring path;
        std::wstring rule;
    };
    // One entry for each way to a decision: both hash rules, both patterns of P-1 and the
    // none-match default.
    const std::vector<Expect> expected = {{hashOf(1), L"C:\\app\\x.exe", L"deny-hash"},
                                          {hashOf(2), L"C:\\app\\x.exe", L"allow-hash"},
                                          {hashOf(9), L"C:\\blocked\\x.exe", L"deny-path"},
                                          {hashOf(9), L"D:\\shared\\y.exe", L"deny-path"},
                                          {hashOf(9), L"C:\\app\\x.exe", L"none-match-rule"}};
    // Workers only count mismatches; the check itself is made in the test's thread at the end.
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and stays alive until the join below.
        workers.emplace_back([&, t] {
            for (int n = 0; n < 20; ++n) {
                // Shifts each worker by its number: at step 0 they ask about entries 0, 1, 2 and
                // 3. Over 20 steps each worker meets each of the five entries four times, 80
                // decisions in total.
                const Expect& e = expected[static_cast<std::size_t>(t + n) % expected.size()];
                PE::PolicyQuery q;
                q.userUuid = kUser;
                q.fileHash = e.hash;
                q.filePath = e.path;
                if (decide(q).ruleUuid != e.rule) {
                    ++wrong;
                }
            }
        });
    }
    // Joining comes before the count is read and before the captured locals go out of scope;
    // destroying a thread that is still joinable would end the program.
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
