/*
 * Runs virtual inventory queries through Updater::sendVirtualInventory against a scripted HTTP
 * server and a store of Settings rows. SetUp commits the rows, a test then scripts the server's
 * reply, and the query turns that reply into five output lists. Replies start as the policy from
 * virtualAnswer(), which a test may alter before ok() wraps it as an HTTP answer. The checks look
 * at both ends: the requests the server recorded and what is left in the lists. The last test runs
 * queries on several threads while a proxy selector is active.
 */
#include "Keelhold/Updater/Updater.h"
#include <atomic>
#include <thread>

#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "vlserver/PolicyReply.h"
#include "vlserver/ScriptedServer.h"

namespace {

using namespace VL::Test;
using namespace VL::TestServer;
using VL::Updater::Updater;
using VL::Updater::VirtualPolicy;

// Forty hex digits, the length a query needs: substr(1) leaves 39 and is refused. List H-1 in
// virtualAnswer() holds the same value, so the reply is about the file asked for.
const std::wstring kHash = L"0123456789ABCDEF0123456789ABCDEF01234567";

class UpdaterTest : public StoreFixture {
protected:
    // One complete row and two copies that each lack a single field, so a refused query can be put
    // down to that field. The copies get their own UserUUID and UserSID, as a query finds its row
    // by either.
    void SetUp() override
    {
        main = makeStore<VL::Store::MainStore>("main.db");
        E::SettingsEntity row;
        row.UserUUID = L"user-uuid";
        row.UserSID = L"S-1-22-1-1000";
        row.UserName = L"ann";
        row.MachineUUID = L"machine-uuid";
        row.PolicyUUID = L"policy-uuid";
        // The row's address already holds the path prefix; a query appends the machine UUID, the
        // user UUID and the rest of the target to it.
        row.ServerHost = toWide(server.baseUrl()) + L"/vlserver/level-0/mime-api/";
        add(row);
        E::SettingsEntity noMachine = row;
        noMachine.UserUUID = L"no-machine";
        noMachine.UserSID = L"S-1-22-1-1001";
        noMachine.MachineUUID.clear();
        add(noMachine);
        E::SettingsEntity noHost = row;
        noHost.UserUUID = L"no-host";
        noHost.UserSID = L"S-1-22-1-1002";
        noHost.ServerHost.clear();
        add(noHost);
        // Differs from the address in the rows. A query that took the registry value over its
        // row's ServerHost would not reach the scripted server, and the tests that count requests
        // would fail.
        setServerHost(L"http://127.0.0.1:9");
    }
    void add(const E::SettingsEntity& row)
    {
        VL::Store::MainStoreWriter w(*main);
        // The writer is handed a unique_ptr, so it gets a copy and the caller's row stays usable;
        // SetUp derives its other rows from the same one afterwards.
        auto copy = std::make_unique<E::SettingsEntity>(row);
        ASSERT_GT(w.addOrUpdateEntity(copy), 0);
        ASSERT_TRUE(w.commit());
    }
    static void setServerHost(const std::wstring& host)
    {
        ASSERT_TRUE(VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                                       L"ServerHost", VL::Platform::Registry::Value::string(host)));
    }
    // The lists start full, so emptying them is seen.
    bool ask(const std::wstring& user, const std::wstring& hash)
    {
        VL::Store::MainStoreReader reader(*main, false);
        // Both elements of a list point to one shared object, which is enough because only the
        // sizes matter: five lists of two make entries() 10 before the query.
        answer.rules.assign(2, std::make_shared<E::PolicyRulesEntity>());
        answer.lists.assign(2, std::make_shared<E::ListsEntity>());
        answer.certificateLists.assign(2, std::make_shared<E::CertificateListsEntity>());
        answer.hashLists.assign(2, std::make_shared<E::HashListsEntity>());
        answer.pathLists.assign(2, std::make_shared<E::PathListsEntity>());
        return Updater::sendVirtualInventory(reader, user, hash, answer.rules, answer.lists, answer.certificateLists,
                                             answer.hashLists, answer.pathLists);
    }
    // Sizes cannot be negative, so a sum of 0 proves that each of the five lists is empty.
    std::size_t entries() const
    {
        return answer.rules.size() + answer.lists.size() + answer.certificateLists.size() + answer.hashLists.size() +
               answer.pathLists.size();
    }

    VL::TestServer::ScriptedServer server;
    std::unique_ptr<VL::Store::MainStore> main;
    VirtualPolicy answer;
};

// The server's answer for the file: one rule per list kind, with entries.
PolicyReply virtualAnswer()
{
    PolicyReply reply;
    // The rules state no list kind. They name lists by UUID, and the kind has to come from the
    // list found: P-1 makes allow-path a path rule. The UUID not-sent has no list in the reply.
    reply.rules = {{.uuid = "deny-hash", .type = "Deny-Execution", .appliesTo = "H-1", .message = "no"},
                   {.uuid = "allow-path", .appliesTo = "P-1; not-sent", .message = "yes"},
                   {.uuid = "allow-cert", .appliesTo = "C-1", .message = "signed"}};
    // H-0 is used by no rule and stands first, so that H-1 gets index 1 and a ListID that was just
    // left at 0 would show.
    reply.lists = {{.uuid = "H-0", .lines = {"1111111111111111111111111111111111111111"}},
                   {.uuid = "H-1", .lines = {"0123456789ABCDEF0123456789ABCDEF01234567", ""}},
                   {.contentType = "application/x-vlmx-path-list", .uuid = "P-1", .lines = {"C:\\\\app\\\\.*"}},
                   {.contentType = "application/x-vlmx-certificate-path-list", .uuid = "C-1", .lines = {"Issuer: .*"}}};
    return reply;
}

VL::TestServer::Answer ok(const PolicyReply& reply)
{
    return {.status = 200, .headers = {{"X-VELMX-Server-UUID", "server-uuid"}}, .body = reply.text()};
}

TEST_F(UpdaterTest, NoRequestIsMadeWithoutIdentityHashRowOrAddress)
{
    // The handler would answer any request with a good policy. A query that wrongly went out would
    // therefore return true with filled lists, and not fail for some other reason.
    server.setHandler([](const VL::TestServer::RecordedRequest&) { return ok(virtualAnswer()); });
    // Each case spoils one input. The "not a hash" value has the right length of 40 and only its
    // last character, G, is no hex digit, so checking the length alone would let it through.
    const struct {
        const char* name;
        std::wstring user;
        std::wstring hash;
    } cases[] = {
        {"empty identity", L"", kHash},
        {"empty hash", L"user-uuid", L""},
        {"not a hash", L"user-uuid", L"0123456789ABCDEF0123456789ABCDEF0123456G"},
        {"short hash", L"user-uuid", kHash.substr(1)},
        {"no Settings row", L"stranger", kHash},
        {"no server address", L"no-host", kHash},
        {"no machine UUID", L"no-machine", kHash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ask(c.user, c.hash));
        EXPECT_EQ(0u, entries());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterTest, TheServersAnswerFillsTheFiveLists)
{
    server.enqueue(ok(virtualAnswer()));
    LogCapture log;
    // Found by SID as well; the address carries the row's UUIDs.
    ASSERT_TRUE(ask(L"S-1-22-1-1000", kHash));

    const auto requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    const auto& request = requests[0];
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ("/vlserver/level-0/mime-api/machine-uuid/user-uuid/inventory/virtual?noUnrelatedRules=true"
              "&active=false",  // no user context: inactive
              request.target);
    EXPECT_EQ("gzip", request.header("Content-Encoding"));
    // The body is searched as plain text although the request was gzip-encoded: the recorded body
    // is the unpacked one.
    EXPECT_NE(std::string::npos, request.body.find("Content-Type: multipart/x-vlmx-client-inventory-entry\r\n"
                                                   "File-Hash: " +
                                                   std::string(kHash.begin(), kHash.end()) + "\r\n"));
    EXPECT_NE(std::string::npos, request.body.find("Clear-Inventory-First: True\r\n"));
    // The text stops before the port, which is taken from the running server.
    EXPECT_TRUE(log.has(L"Trying to send virtual inventory for user \"ann\" to url \"http://127.0.0.1:", L"INFO"));
    EXPECT_TRUE(log.has(L"Successfully got a virtual policy for user 'S-1-22-1-1000'.", L"INFO"));

    ASSERT_EQ(3u, answer.rules.size());
    EXPECT_EQ(L"deny-hash", answer.rules[0]->PolicyRuleUUID);
    EXPECT_EQ(1, answer.rules[0]->PolicyRulePriority);
    EXPECT_EQ(En::PolicyRuleListType::Sha1List, answer.rules[0]->PolicyRuleListType);
    EXPECT_EQ(L"no", answer.rules[0]->PolicyRuleMessage);
    // The value "P-1; not-sent" is split at the semicolon and the blank is trimmed. The UUID
    // without a list stays in the rule, and P-1 alone settles the kind.
    EXPECT_EQ((std::vector<std::wstring>{L"P-1", L"not-sent"}), answer.rules[1]->PolicyRuleAppliesTo);
    EXPECT_EQ(En::PolicyRuleListType::PathList, answer.rules[1]->PolicyRuleListType);
    EXPECT_EQ(En::PolicyRuleListType::CertificatePathList, answer.rules[2]->PolicyRuleListType);
    // All four lists are kept, H-0 included, though no rule refers to it.
    ASSERT_EQ(4u, answer.lists.size());
    EXPECT_EQ(L"H-1", answer.lists[1]->ListUUID);
    // The blank line after the last hash gives no entry.
    ASSERT_EQ(2u, answer.hashLists.size());
    EXPECT_EQ(1, answer.hashLists[1]->ListID);
    EXPECT_EQ(kHash, answer.hashLists[1]->Hash);
    ASSERT_EQ(1u, answer.pathLists.size());
    EXPECT_EQ(L"C:\\\\app\\\\.*", answer.pathLists[0]->Path);
    EXPECT_EQ(L"P-1", answer.pathLists[0]->ListUUID);
    ASSERT_EQ(1u, answer.certificateLists.size());
    EXPECT_EQ(L"Issuer: .*", answer.certificateLists[0]->Certificate);
}

TEST_F(UpdaterTest, AnswersThatDoNotDecideGiveFalseAndEmptyLists)
{
    PolicyReply otherPolicy = virtualAnswer();
    // The user's row holds policy-uuid, so this otherwise usable reply belongs to a policy the
    // client does not have yet.
    otherPolicy.set("Policy-UUID", "newer-policy");
    PolicyReply trailing = virtualAnswer();
    trailing.trailer = "more";
    PolicyReply noRules = virtualAnswer();
    // The four lists stay in this reply. Finding no entries afterwards shows that lists already
    // sent are dropped too when nothing in the reply decides.
    noRules.rules.clear();
    noRules.defaultBehaviour = false;
    const struct {
        const char* name;
        VL::TestServer::Answer answer;
        // Empty means that no log line is checked for the case.
        std::wstring log;
    } cases[] = {
        {"another policy", ok(otherPolicy),
         L"New policy was given to the user. Ignoring ADHOC result as we still work with the old policy."},
        {"server error", {.status = 500}, L"We were expecting response code 200, but we got 500."},
        {"not modified", {.status = 304}, L"We were expecting response code 200, but we got 304."},
        {"text after the message", ok(trailing), L"The MIME library couldn't load the buffer."},
        {"no rule and no default behaviour", ok(noRules), L""},
        {"not a policy", {.status = 200, .body = "hello"}, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.answer);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        EXPECT_FALSE(ask(L"user-uuid", kHash));
        EXPECT_EQ(0u, entries());
        if (!c.log.empty()) {
            EXPECT_TRUE(log.has(c.log));
        }
    }
    // One answer is queued and one request expected per case, six in all; a silent retry after a
    // 500 would raise the count.
    EXPECT_EQ(std::size(cases), server.requests().size());
}

TEST_F(UpdaterTest, NoServerGivesFalseAndAsksForAProxySearch)
{
    // SetUp has already stored the server's address, so the query still has a complete row and
    // fails only on the connection.
    server.stop();
    VL::Transfer::ProxySelector selector;
    // Registered as a plain pointer to a local object, so it must be taken back before the
    // selector goes out of scope. The checks in between are EXPECTs, which let the test run on to
    // that line.
    VL::Transfer::setActiveProxySelector(&selector);
    LogCapture log;
    EXPECT_FALSE(ask(L"user-uuid", kHash));
    EXPECT_EQ(0u, entries());
    // No HTTP status was received, and -1 stands in its place.
    EXPECT_TRUE(log.has(L"We were expecting response code 200, but we got -1.", L"WARN"));
    // The thread was never started, so the granted search stays pending.
    EXPECT_TRUE(selector.searchPending());
    VL::Transfer::setActiveProxySelector(nullptr);
}

}  // namespace

namespace {

// Queries on four workers while the selector searches and replaces the proxy settings they copy.
TEST_F(UpdaterTest, FourQueriesAtOnceBesideASearchingSelector)
{
    // A handler instead of queued answers, because the number and order of the selector's checks
    // among the queries are not fixed.
    server.setHandler([](const VL::TestServer::RecordedRequest& r) {
        // The selector's checks (HEAD) and the queries (POST) meet the same server.
        return r.method == "HEAD" ? VL::TestServer::Answer{.status = 200,
                                                          .headers = {{"X-VELMX-Server-UUID", "server-uuid"}}}
                                  : ok(virtualAnswer());
    });
    VL::Transfer::ProxySelector selector(2, 1);
    VL::Transfer::setActiveProxySelector(&selector);
    selector.start();
    std::atomic<int> answered{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Each query has its own lists and reader. The fixture's ask() would make all
                // workers write to the one shared answer.
                VirtualPolicy out;
                VL::Store::MainStoreReader reader(*main, false);
                if (Updater::sendVirtualInventory(reader, L"user-uuid", kHash, out.rules, out.lists,
                                                  out.certificateLists, out.hashLists, out.pathLists) &&
                    out.rules.size() == 3) {
                    ++answered;
                }
                // Asking again after each query keeps searches coming while the other workers are
                // still sending.
                selector.requestSearch();
            }
        });
    }
    // The workers call the selector, so they are joined before it is terminated and unregistered.
    for (auto& t : workers) {
        t.join();
    }
    selector.terminate();
    VL::Transfer::setActiveProxySelector(nullptr);
    // Four workers with five queries each: 20, reached only if every query returned true with all
    // three rules.
    EXPECT_EQ(20, answered.load());
}

}  // namespace
