// The server operations against the scripted management server: real stores, real exchanges,
// the user's context in a real manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Updater/Updater.h"
#include "Keelhold/Updater/UpdaterSteps.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "vlserver/PolicyReply.h"
#include "vlserver/ManagementServer.h"

namespace {

using namespace VL::Test;
using namespace VL::TestServer;
using VL::Enums::ClientState;
using VL::TestServer::Answer;
using VL::TestServer::ManagementServer;
using VL::TestServer::ServerRequest;
using VL::Updater::Updater;
namespace fs = std::filesystem;

// Whole seconds since 1970, far from the small numbers in the fixture's row, so a stored time can
// be told from a value that was left alone.
constexpr std::int64_t kNow = 1'800'000'000;
// Every exchange takes this long on the fixed clock, so the start and the answer differ.
constexpr std::int64_t kExchangeSeconds = 5;
// 1'800'000'005, the time a single exchange ends when the clock starts at kNow. A row holding kNow
// was stamped with the start of the operation, one holding kAnswered with its end.
constexpr std::int64_t kAnswered = kNow + kExchangeSeconds;
// Besides naming the Settings row, this text is the key under which the test server finds the
// user's handler or script.
const std::wstring kUser = L"u-1";
const std::wstring kSid = L"S-1-22-1-1000";

enum class Op { Register, ReRegister, Inventory, Policy, Ping, ClientInfo };

const char* nameOf(Op op)
{
    switch (op) {
    case Op::Register: return "register";
    case Op::ReRegister: return "re-register";
    case Op::Inventory: return "inventory";
    case Op::Policy: return "policy";
    case Op::Ping: return "ping";
    case Op::ClientInfo: return "client information";
    }
    // The switch has no default, so a compiler can warn when a new Op is left out. This return is
    // only reached by a value outside the enum.
    return "?";
}

Answer withUuid(int status, const std::string& uuid = "server-uuid", VL::TestServer::HeaderList more = {})
{
    Answer answer;
    answer.status = status;
    // An empty uuid leaves the header out, which gives an answer that does not say which server
    // sent it. The other headers are taken by value so that they can be moved into the answer.
    if (!uuid.empty()) answer.headers.emplace_back("X-VELMX-Server-UUID", uuid);
    for (auto& header : more) answer.headers.push_back(std::move(header));
    return answer;
}

// A policy with one rule and one list of each kind.
PolicyReply fullPolicy(const std::string& tag = "a")
{
    PolicyReply reply;
    // The rule points to the hash list by the list's own uuid, "H-a" for tag "a". The tag goes
    // into every uuid, path and certificate, so two policies can be told apart; the hash is the
    // same in both.
    reply.rules = {{.uuid = "rule-" + tag, .appliesTo = "H-" + tag}};
    reply.lists = {{.uuid = "H-" + tag, .lines = {"1111111111111111111111111111111111111111"}},
                   {.contentType = "application/x-vlmx-path-list", .uuid = "P-" + tag, .lines = {"/opt/" + tag}},
                   {.contentType = "application/x-vlmx-certificate-path-list", .uuid = "C-" + tag,
                    .lines = {"Issuer: " + tag}}};
    return reply;
}

Answer policyAnswer(const PolicyReply& reply, const std::string& uuid = "server-uuid")
{
    // Both validators differ from those in the fixture's row ("e-1" and the day before), so a test
    // can see whether the row took them over from this answer.
    Answer answer = withUuid(200, uuid, {{"ETag", "\"e-2\""}, {"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}});
    answer.body = reply.text();
    return answer;
}

// Holds what one operation touches: three stores, a scripted server with two addresses, a clock
// that moves only when told and a context manager. A test usually sets the row with reset, queues
// answers with answerWith, calls run and then compares stored and policyRows with what it expects.
class UpdaterOperationsTest : public StoreFixture {
protected:
    void SetUp() override
    {
        // The clock is in place before the stores are made and before any operation runs, so no
        // time in these tests comes from the real clock.
        clock = VL::Platform::FixedClock::atSeconds(kNow);
        VL::Platform::Clock::setCurrent(clock);
        main = makeStore<VL::Store::MainStore>("main.db");
        scan = makeStore<VL::Store::ScanStore>("scan.db");
        monitor = makeStore<VL::Store::MonitorStore>("monitor.db");
        VL::Store::MainStore::setDefaultStore(main.get());
        VL::Transfer::setUserContextSource(&users);
        install = root.path() / "agent";
        // The inventory upload writes its debug copy into vl_logs below the application path, so
        // the folder and the agent value that points to it are both prepared here.
        fs::create_directories(install / "vl_logs");
        setAgentValue(L"Application Path", install.wstring());
        setAgentValue(L"ServerHost", toWide(server.baseUrl()));

        base.UserUUID = kUser;
        base.UserSID = kSid;
        base.UserName = L"ann";
        base.UserDomain = L"HOST";
        base.MachineName = L"HOST";
        base.MachineUUID = L"m-1";
        // The two addresses belong to two listeners of the same server: 0 for ServerHost and 1 for
        // the endpoint a user can be moved to. The listener recorded with a request therefore
        // shows which address was used.
        base.ServerHost = toWide(server.apiBase());
        base.PrimaryServerEndpointURI = toWide(server.secondApiBase());
        base.ServerUUID = L"server-uuid";
        base.PolicyUUID = L"policy-uuid";
        base.MinimumReportingIntervalSeconds = 7200;
        base.ClientState = ClientState::NeverConnected;
        base.OnlineValidationIntervalSeconds = 120;
        base.IsVLEnabled = true;
        base.HttpETag = L"\"e-1\"";
        base.HttpLastModified = L"Mon, 14 Dec 2026 10:00:00 GMT";
        // These four small numbers are all different and none is a time of the fixed clock. A
        // field that still holds its number was not written, and a value copied from the wrong
        // field shows up.
        base.LastInventoryReport = 77;
        base.LastConnectionFailure = 5;
        base.LastServerConnection = 6;
        base.EventsAggregationStart = 8;
        reset(base);
    }
    void TearDown() override
    {
        // The server stops first because its handler captures this fixture and moves its clock.
        // Then the global pointers are cleared: they refer to a member of the fixture or to a
        // selector local to a test, and must not outlive either.
        server.stop();
        VL::Transfer::setActiveProxySelector(nullptr);
        VL::Transfer::setUserContextSource(nullptr);
        VL::Platform::Clock::setCurrent(nullptr);
    }
    // ASSERT macros return from the function they stand in, so such helpers must return void. A
    // failure here ends the helper and is recorded, but the calling test goes on.
    static void setAgentValue(const std::wstring& name, const std::wstring& value)
    {
        ASSERT_TRUE(VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, name,
                                                       VL::Platform::Registry::Value::string(value)));
    }
    // The user's row as `row`, and one earlier policy row in every policy table.
    void reset(const E::SettingsEntity& row)
    {
        VL::Store::MainStoreWriter w(*main);
        // Zero deleted rows are fine, as on the first call with empty tables; only a negative
        // count is a failure. Deletions and insertions share one writer and become visible
        // together with the commit at the end.
        ASSERT_GE(w.deleteAll<E::SettingsEntity>(), 0);
        ASSERT_GE(w.deleteAll<E::PolicyRulesEntity>(), 0);
        ASSERT_GE(w.deleteAll<E::ListsEntity>(), 0);
        ASSERT_GE(w.deleteAll<E::CertificateListsEntity>(), 0);
        ASSERT_GE(w.deleteAll<E::HashListsEntity>(), 0);
        ASSERT_GE(w.deleteAll<E::PathListsEntity>(), 0);
        auto copy = std::make_unique<E::SettingsEntity>(row);
        // The new row's id is kept because Lists and HashLists rows refer to the user by it, while
        // rules, certificates and paths carry the user's UUID. The Settings row must therefore be
        // added before the others.
        settingsId = w.addOrUpdateEntity(copy);
        ASSERT_GT(settingsId, 0);
        auto rule = std::make_unique<E::PolicyRulesEntity>();
        rule->UserUUID = kUser;
        rule->PolicyRuleUUID = L"old-rule";
        rule->PolicyRuleType = VL::Enums::PolicyRuleType::AllowExecution;
        rule->PolicyRuleMessage = L"old";
        ASSERT_GT(w.addOrUpdateEntity(rule), 0);
        auto list = std::make_unique<E::ListsEntity>(E::ListsEntity{0, settingsId, L"old-list"});
        // The hash row below refers to its list by this database id, so the list has to be stored
        // first. Certificates and paths name their list by its UUID instead.
        const std::int64_t listId = w.addOrUpdateEntity(list);
        ASSERT_GT(listId, 0);
        auto cert = std::make_unique<E::CertificateListsEntity>(E::CertificateListsEntity{0, kUser, L"old-cert", L"old-list"});
        ASSERT_GT(w.addOrUpdateEntity(cert), 0);
        auto hash = std::make_unique<E::HashListsEntity>(
            E::HashListsEntity{0, settingsId, L"2222222222222222222222222222222222222222", listId});
        ASSERT_GT(w.addOrUpdateEntity(hash), 0);
        auto path = std::make_unique<E::PathListsEntity>(E::PathListsEntity{0, kUser, L"/old", L"old-list"});
        ASSERT_GT(w.addOrUpdateEntity(path), 0);
        ASSERT_TRUE(w.commit());
    }
    E::SettingsEntity stored() const
    {
        // A new reader for each call shows what has been committed by then. A missing row is
        // recorded as a failure and an empty one is returned, because a function with a result
        // cannot use ASSERT.
        VL::Store::MainStoreReader reader(*main, false);
        const auto row = reader.selectSettingsEntityByUUIDOrSID(kUser);
        EXPECT_NE(nullptr, row);
        return row ? *row : E::SettingsEntity{};
    }
    // The user's policy rows, one line per row in table order, for comparing whole policies.
    std::vector<std::wstring> policyRows() const
    {
        VL::Store::MainStoreReader reader(*main, false);
        // The order is fixed by kind: rules, lists, certificates, hashes, paths. The expected
        // vectors must follow it. Lists and hashes have no user UUID to filter by, so those two
        // tables are read whole.
        std::vector<std::wstring> rows;
        for (const auto& r : reader.selectFiltered<E::PolicyRulesEntity>(kUser)) rows.push_back(L"rule " + r->PolicyRuleUUID);
        for (const auto& l : reader.select<E::ListsEntity>()) rows.push_back(L"list " + l->ListUUID);
        for (const auto& c : reader.selectFiltered<E::CertificateListsEntity>(kUser)) rows.push_back(L"cert " + c->Certificate);
        for (const auto& h : reader.select<E::HashListsEntity>()) rows.push_back(L"hash " + h->Hash);
        for (const auto& p : reader.selectFiltered<E::PathListsEntity>(kUser)) rows.push_back(L"path " + p->Path);
        return rows;
    }
    // Every exchange moves the clock on while the server answers.
    void answerWith(const std::vector<Answer>& answers)
    {
        // The handler outlives this call, so the answers and the position are shared objects
        // captured by value. Each call starts again at the first answer with a list of its own.
        auto queue = std::make_shared<std::vector<Answer>>(answers);
        auto next = std::make_shared<std::size_t>(0);
        server.setHandler("u-1", [this, queue, next](const ServerRequest&) {
            // The time moves before the answer is returned, so whatever the operation does with
            // the answer already sees the later time. Two exchanges from kNow end at kNow + 5 and
            // kNow + 10.
            clock->advance(std::chrono::seconds(kExchangeSeconds));
            // A request beyond the queued answers gets a 500, so an exchange the test did not plan
            // for shows up as a failed one.
            return *next < queue->size() ? (*queue)[(*next)++] : withUuid(500);
        });
    }
    bool run(Op op, bool& flag, const std::wstring& user = kUser)
    {
        VL::Store::MainStoreReader reader(*main, false);
        VL::Store::ScanStoreReader scanReader(*scan, false);
        VL::Store::MonitorStoreReader monitorReader(*monitor, false);
        // Cleared before the operation, so a true afterwards was set by it. The two registrations
        // have no such flag and leave it false.
        flag = false;
        switch (op) {
        case Op::Register: return Updater::registerUser(reader, user);
        case Op::ReRegister: return Updater::reRegisterUser(reader, user);
        case Op::Inventory: return Updater::sendInventory(reader, scanReader, monitorReader, user, 1234, flag);
        case Op::Policy: return Updater::receivePolicy(reader, user, flag);
        case Op::Ping: return Updater::pingServer(reader, user, flag);
        case Op::ClientInfo: return Updater::sendClientInfoAndReceivePolicy(reader, user, flag);
        }
        return false;
    }
    // Runs the raw SQL on the main file from a connection of its own.
    void rawMainSql(const std::string& sql)
    {
        // A second connection to the same file, local to this function. The stores under test keep
        // their own and meet the change as they would one made by another program.
        VL::DBAdapter::MainDBAdapter db(&Logger::instance());
        ASSERT_EQ(VL::Enums::DBCode::OK, db.initialize(widePath(dir / "main.db")));
        ASSERT_EQ(SQLITE_OK, rawExec(db.handle(), sql.c_str()));
    }

    // Every schema entry of the main database as "type name sql", by name.
    std::vector<std::string> mainSchema()
    {
        VL::DBAdapter::MainDBAdapter db(&Logger::instance());
        EXPECT_EQ(VL::Enums::DBCode::OK, db.initialize(widePath(dir / "main.db")));
        std::vector<std::string> entries;
        sqlite3_stmt* stmt = nullptr;
        // Sorting by name makes two snapshots comparable even when an index was dropped and
        // created again, which can change its place in sqlite_master.
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.handle(), "SELECT type, name, sql FROM sqlite_master ORDER BY name;",
                                                -1, &stmt, nullptr));
        // The statement stays null when preparing fails. The loop is then skipped, and
        // sqlite3_finalize accepts a null statement.
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string entry;
            for (int c = 0; c < 3; ++c) {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                // SQLite keeps no SQL text for the indexes it creates itself, so the column can be
                // NULL. The text is copied at once because the pointer is only good until the next
                // step.
                entry += std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "<NULL>") + " ";
            }
            entries.push_back(entry);
        }
        sqlite3_finalize(stmt);
        return entries;
    }

    ManagementServer server;
    std::shared_ptr<VL::Platform::FixedClock> clock;
    VL::UserContextManager::UserContextManager users;
    std::unique_ptr<VL::Store::MainStore> main;
    std::unique_ptr<VL::Store::ScanStore> scan;
    std::unique_ptr<VL::Store::MonitorStore> monitor;
    fs::path install;
    // The row most tests start from. Tests that need other values change a copy and pass that to
    // reset, so the expectations can still refer to this one.
    E::SettingsEntity base;
    std::int64_t settingsId = 0;
};

// What policyRows returns right after reset. Finding it again after an operation means that no
// policy row was added, removed or replaced.
const std::vector<std::wstring> kOldPolicy = {L"rule old-rule", L"list old-list", L"cert old-cert",
                                              L"hash 2222222222222222222222222222222222222222", L"path /old"};
// What policyRows returns once fullPolicy("a") is stored. The lists keep the order of the message:
// hash list, path list, certificate list.
const std::vector<std::wstring> kPolicyA = {L"rule rule-a", L"list H-a", L"list P-a", L"list C-a", L"cert Issuer: a",
                                            L"hash 1111111111111111111111111111111111111111", L"path /opt/a"};

TEST_F(UpdaterOperationsTest, EachOperationAppliesEachAnswer)
{
    const Answer policy = policyAnswer(fullPolicy());
    Answer malformed = withUuid(200);
    malformed.body = "hello";
    struct Case {
        const char* name;
        Op op;
        Answer answer;
        // The defaults describe an operation that fails and leaves the row as reset wrote it. A
        // case names only what differs, and an empty log text means that no log line is checked.
        bool result = false;
        bool flag = false;
        ClientState state = ClientState::NeverConnected;
        bool contact = false;  // LastServerConnection is the answer's time
        std::wstring serverUuid = L"server-uuid";
        std::int64_t lastInventoryReport = 77;
        std::int64_t lastConnectionFailure = 5;
        bool vlEnabled = true;
        bool newPolicy = false;
        std::wstring log = L"";
        bool atNewEndpoint = false;  // ServerHost is the endpoint the user was moved to
    };
    const auto Never = ClientState::NeverConnected;
    const auto Connected = ClientState::Connected;
    // The same status can mean different things. 304 is a success for a policy request but not for
    // client information; 204 is the reverse. Both still count as contact. A 200 with an
    // unreadable policy counts neither as contact nor as a connection failure. An answer from
    // another server sets LastInventoryReport to -1, and an accepted inventory is stamped kNow,
    // when it was started. Log texts stop before the port, which the test does not know.
    const Case cases[] = {
        {.name = "registered", .op = Op::Register, .answer = withUuid(201), .result = true, .state = Connected,
         .contact = true, .log = L"Trying to register user \"ann\" to url \"http://127.0.0.1:"},
        {.name = "registered at another server", .op = Op::Register, .answer = withUuid(201, "server-b"),
         .result = true, .state = Connected, .contact = true, .serverUuid = L"server-b", .lastInventoryReport = -1,
         .log = L"User \"ann\" was moved from server \"server-uuid\" to server \"server-b\"."},
        {.name = "already registered", .op = Op::Register,
         .answer = withUuid(403, "server-b", {{"X-Cause-Error-Code", "ERR-400-403"}}), .result = true,
         .state = Connected, .contact = true, .serverUuid = L"server-b", .lastInventoryReport = -1,
         .lastConnectionFailure = kAnswered,  // a 403 is still a failed exchange
         .log = L"The server already knows the user \"ann\"! Can happen on connection timeout. We'll continue as if it "
                L"was a successful registration."},
        {.name = "registration refused", .op = Op::Register,
         .answer = withUuid(403, "", {{"X-Cause-Error-Code", "ERR-400-401"}}), .state = Never,
         .lastConnectionFailure = kAnswered, .log = L"We were expecting response code 201, but we got 403."},
        {.name = "re-registered", .op = Op::ReRegister, .answer = withUuid(201, "server-b"), .result = true,
         .state = Connected, .contact = true, .serverUuid = L"server-b", .lastInventoryReport = -1,
         .log = L"Trying to re-register user \"ann\" to new url \"http://127.0.0.1:", .atNewEndpoint = true},
        {.name = "already re-registered", .op = Op::ReRegister,
         .answer = withUuid(403, "server-uuid", {{"X-Cause-Error-Code", "ERR-400-403"}}), .result = true,
         .state = Connected, .contact = true, .lastConnectionFailure = kAnswered,
         .log = L"The server already knows the user \"ann\"!",
         .atNewEndpoint = true},
        {.name = "re-registration refused", .op = Op::ReRegister,
         .answer = withUuid(403, "", {{"X-Cause-Error-Code", "ERR-400-409"}}), .state = Never,
         .lastConnectionFailure = kAnswered, .log = L"We were expecting response code 201, but we got 403."},
        {.name = "new policy", .op = Op::Policy, .answer = policy, .result = true, .flag = true, .state = Connected,
         .contact = true, .newPolicy = true, .log = L"Successfully commited a new policy for user 'u-1'."},
        {.name = "policy unchanged", .op = Op::Policy, .answer = withUuid(304), .result = true, .state = Connected,
         .contact = true},
        {.name = "policy request without content", .op = Op::Policy, .answer = withUuid(204), .state = Connected,
         .contact = true, .log = L"We were expecting response code 200, but we got 204."},
        {.name = "unreadable policy", .op = Op::Policy, .answer = malformed, .state = Never},
        {.name = "policy with client information", .op = Op::ClientInfo, .answer = policy, .result = true,
         .flag = true, .state = Connected, .contact = true, .newPolicy = true,
         .log = L"Trying to send client information and get policy for user \"ann\" to url \"http://127.0.0.1:"},
        {.name = "client information accepted", .op = Op::ClientInfo, .answer = withUuid(204), .result = true,
         .state = Connected, .contact = true},
        {.name = "client information not modified", .op = Op::ClientInfo, .answer = withUuid(304),
         .state = Connected, .contact = true, .log = L"We were expecting response code 200, but we got 304."},
        {.name = "inventory accepted", .op = Op::Inventory, .answer = withUuid(204), .result = true,
         .state = Connected, .contact = true, .lastInventoryReport = kNow,
         .log = L"Trying to send inventory for user \"ann\" to url \"http://127.0.0.1:"},
        {.name = "policy with the inventory", .op = Op::Inventory, .answer = policy, .result = true, .flag = true,
         .state = Connected, .contact = true, .lastInventoryReport = kNow, .newPolicy = true},
        {.name = "inventory refused", .op = Op::Inventory, .answer = withUuid(500, ""), .state = Never,
         .lastConnectionFailure = kAnswered, .log = L"We were expecting response code 200, but we got 500."},
        {.name = "reachable", .op = Op::Ping, .answer = withUuid(200), .result = true, .flag = true,
         .state = Connected, .contact = true,
         .log = L"Checking if the server for user \"ann\" is reachable on url \"http://127.0.0.1:"},
        {.name = "application control off", .op = Op::Ping, .answer = withUuid(406), .result = true,
         .state = Connected, .contact = true, .vlEnabled = false},
        {.name = "server error", .op = Op::Ping, .answer = withUuid(503, ""), .state = Never,
         .lastConnectionFailure = kAnswered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.op)) + ": " + c.name);
        reset(base);
        // The previous case moved the clock by one exchange. Without this the second case would
        // end at kNow + 10 and miss kAnswered.
        clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
        answerWith({c.answer});
        server.clearRequests();
        LogCapture log;
        bool flag = true;
        EXPECT_EQ(c.result, run(c.op, flag));
        EXPECT_EQ(c.flag, flag);

        const E::SettingsEntity row = stored();
        EXPECT_EQ(c.state, row.ClientState);
        EXPECT_EQ(c.contact ? kAnswered : base.LastServerConnection, row.LastServerConnection);
        EXPECT_EQ(c.serverUuid, row.ServerUUID);
        EXPECT_EQ(c.lastInventoryReport, row.LastInventoryReport);
        EXPECT_EQ(c.lastConnectionFailure, row.LastConnectionFailure);
        EXPECT_EQ(c.vlEnabled, row.IsVLEnabled);
        // Only a successful re-registration moves the user's address. A registration answered by
        // "server-b" changes ServerUUID but leaves ServerHost alone.
        EXPECT_EQ(c.atNewEndpoint ? base.PrimaryServerEndpointURI : base.ServerHost, row.ServerHost);
        EXPECT_EQ(c.newPolicy ? kPolicyA : kOldPolicy, policyRows());
        EXPECT_EQ(c.newPolicy ? kAnswered : base.LastPolicyUpdate, row.LastPolicyUpdate);
        // The validators belong to the stored policy, so they change together with it. In the
        // cases that succeed without one the old ETag must stay, or the next request would ask
        // about a policy the client does not have.
        if (c.newPolicy) {
            EXPECT_EQ(L"\"e-2\"", row.HttpETag);
            EXPECT_EQ(L"Tue, 15 Dec 2026 10:00:00 GMT", row.HttpLastModified);
        } else if (c.answer.status < 400) {
            EXPECT_EQ(base.HttpETag, row.HttpETag);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.has(c.log)) << toUtf8(c.log);
        }

        const auto requests = server.requests();
        // Each operation makes exactly one exchange here. The count is fatal because the lines
        // below read the first request.
        ASSERT_EQ(1u, requests.size());
        // Re-registration goes to the new endpoint, listener 1; the other operations use
        // ServerHost, listener 0.
        EXPECT_EQ(c.op == Op::ReRegister ? 1 : 0, requests[0].listener);
        EXPECT_EQ("false", requests[0].query.at("active"));  // no logged-on user
    }
}

constexpr Op kAllOps[] = {Op::Register, Op::ReRegister, Op::Inventory, Op::Policy, Op::Ping, Op::ClientInfo};

TEST_F(UpdaterOperationsTest, NoRequestWithoutIdentityRowOrAddress)
{
    E::SettingsEntity noMachine = base;
    noMachine.MachineUUID.clear();
    E::SettingsEntity noHost = base;
    noHost.ServerHost.clear();
    E::SettingsEntity noEndpoint = base;
    noEndpoint.PrimaryServerEndpointURI.clear();
    // Each row lacks one value, and each case lists the operations that cannot do without it.
    // Re-registration is missing from "no server address" because it takes its address from
    // PrimaryServerEndpointURI; the last case covers that field.
    const struct {
        const char* name;
        E::SettingsEntity row;
        std::vector<Op> ops;
    } cases[] = {
        {"no machine UUID", noMachine, {std::begin(kAllOps), std::end(kAllOps)}},
        {"no server address", noHost, {Op::Register, Op::Inventory, Op::Policy, Op::Ping, Op::ClientInfo}},
        {"no endpoint to move to", noEndpoint, {Op::ReRegister}},
    };
    for (const auto& c : cases) {
        reset(c.row);
        for (Op op : c.ops) {
            SCOPED_TRACE(std::string(c.name) + ": " + nameOf(op));
            bool flag = true;
            EXPECT_FALSE(run(op, flag));
            EXPECT_FALSE(flag);
        }
    }
    reset(base);
    VL::Store::MainStoreReader reader(*main, false);
    bool flag = true;
    // An empty user and one without a row are refused just like an incomplete row.
    EXPECT_FALSE(Updater::registerUser(reader, L""));
    EXPECT_FALSE(Updater::receivePolicy(reader, L"stranger", flag));
    EXPECT_FALSE(flag);
    // The requests are never cleared in this test, so this one check covers every operation above.
    EXPECT_TRUE(server.requests().empty());
}

// A server that never answers: the operations fail, a search for a proxy is asked for by all but
// the reachability check, which records the failed contact instead.
TEST_F(UpdaterOperationsTest, NoAnswerAsksForAProxySearch)
{
    Answer dropped;
    // The connection is dropped without an answer, so the operation has no status to go by; the
    // warning checked below shows it as -1.
    dropped.drop = true;
    for (Op op : kAllOps) {
        SCOPED_TRACE(nameOf(op));
        reset(base);
        clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
        answerWith({dropped});
        VL::Transfer::ProxySelector idle;  // no thread: a granted search stays pending
        // The selector is a local of this round, so the global pointer is taken back at the end of
        // the loop body, before the object goes. A new one in each round also means that no
        // pending search is carried over from the operation before.
        VL::Transfer::setActiveProxySelector(&idle);
        LogCapture log;
        bool flag = true;
        EXPECT_FALSE(run(op, flag));
        EXPECT_FALSE(flag);
        const bool ping = op == Op::Ping;
        EXPECT_EQ(!ping, idle.searchPending());
        EXPECT_EQ(!ping, log.has(L"but we got -1.", L"WARN"));
        const E::SettingsEntity row = stored();
        // The two outcomes exclude each other: the ping stamps the failed contact with the clock
        // and asks for no search, the others ask for a search and leave the stored time at 5.
        EXPECT_EQ(ping ? kAnswered : base.LastConnectionFailure, row.LastConnectionFailure);
        EXPECT_EQ(base.ClientState, row.ClientState);
        EXPECT_EQ(kOldPolicy, policyRows());
        VL::Transfer::setActiveProxySelector(nullptr);
    }
}

// The policy write replaces every table or none: a deletion that fails in any one of them leaves
// the whole earlier policy (and the Settings row) as it was.
TEST_F(UpdaterOperationsTest, AFailedDeletionInAnyTableKeepsThePreviousPolicy)
{
    answerWith({policyAnswer(fullPolicy("a"))});
    bool flag = false;
    // The first policy has to be stored for real, because a delete trigger fires once per row and
    // an empty table would never refuse.
    ASSERT_TRUE(run(Op::Policy, flag));
    ASSERT_EQ(kPolicyA, policyRows());
    const E::SettingsEntity before = stored();
    for (const char* table : {"PolicyRules", "Lists", "CertificateLists", "HashLists", "PathLists"}) {
        SCOPED_TRACE(table);
        // RAISE(ABORT) makes each deletion of a row in this table fail while the other tables
        // still accept theirs. Going through the tables in turn shows that work already done in
        // the others is undone as well.
        rawMainSql(std::string("CREATE TRIGGER nodelete BEFORE DELETE ON ") + table +
                   " BEGIN SELECT RAISE(ABORT, 'no'); END;");
        PolicyReply next = fullPolicy("b");
        // A different policy UUID makes a partly stored policy visible in the Settings row too,
        // where "policy-uuid" must remain.
        next.setPolicyUuid("policy-b");
        answerWith({policyAnswer(next)});
        LogCapture log;
        EXPECT_FALSE(run(Op::Policy, flag));
        EXPECT_FALSE(flag);
        EXPECT_EQ(kPolicyA, policyRows());
        const E::SettingsEntity row = stored();
        EXPECT_EQ(L"policy-uuid", row.PolicyUUID);
        // The clock is not set back between rounds, so a refused policy that still wrote its time
        // would differ from the first one's.
        EXPECT_EQ(before.LastPolicyUpdate, row.LastPolicyUpdate);
        EXPECT_TRUE(log.has(L"Entity: -1 for user 'u-1'.", L"DEBUG"));
        // The trigger has the same name in every round, so it must go before the next one can be
        // created.
        rawMainSql("DROP TRIGGER nodelete;");
    }
    // Only the policy stored at the start counts; the five refused ones leave the number at 1.
    EXPECT_EQ(1, Updater::getPolicyUpdateCount(stored()));
}

// The policy write takes the rule and hash indexes down while it rewrites the rows and builds
// them again: stored or rolled back, the schema reads as it did.
TEST_F(UpdaterOperationsTest, APolicyWriteLeavesTheSchemaAsItWas)
{
    const std::vector<std::string> schema = mainSchema();
    ASSERT_FALSE(schema.empty());
    for (const char* index : {"PolicyRules_PolicyRuleUUID_idx", "HashLists_SettingsID_Hash_idx"}) {
        // An entry begins with type and name, so a match at position 0 finds the index itself and
        // not a statement that mentions it. The space after the name keeps out longer names with
        // the same beginning. Without this check the comparisons below could pass on a schema that
        // never had the indexes.
        EXPECT_EQ(1, std::count_if(schema.begin(), schema.end(), [&](const std::string& entry) {
                      return entry.find(std::string("index ") + index + " ") == 0;
                  })) << index;
    }
    answerWith({policyAnswer(fullPolicy("a"))});
    bool flag = false;
    ASSERT_TRUE(run(Op::Policy, flag));
    EXPECT_EQ(schema, mainSchema());

    // The last table of the write refuses: everything before it is rolled back.
    rawMainSql("CREATE TRIGGER nodelete BEFORE DELETE ON PathLists BEGIN SELECT RAISE(ABORT, 'no'); END;");
    PolicyReply next = fullPolicy("b");
    next.setPolicyUuid("policy-b");
    answerWith({policyAnswer(next)});
    EXPECT_FALSE(run(Op::Policy, flag));
    // The trigger is an entry in sqlite_master itself, so it has to be dropped before the schemas
    // are compared.
    rawMainSql("DROP TRIGGER nodelete;");
    EXPECT_EQ(schema, mainSchema());
    EXPECT_EQ(kPolicyA, policyRows());
}

TEST_F(UpdaterOperationsTest, AHashEntryOutsideTheMessagesListsRefusesThePolicy)
{
    using Hashes = std::vector<std::shared_ptr<E::HashListsEntity>>;
    // At this stage ListID holds the position of the list within the message, counted from 0, and
    // not yet a database id.
    const auto hashes = [](std::initializer_list<std::int64_t> positions) {
        Hashes out;
        for (std::int64_t p : positions) out.push_back(std::make_shared<E::HashListsEntity>(E::HashListsEntity{0, 1, L"h", p}));
        return out;
    };
    // The database ids by position: 0 stands for 40 and 1 for 41, so the positions {1, 0, 1}
    // become {41, 40, 41}. With two lists, position 2 is the first one out of range.
    const std::vector<std::int64_t> ids = {40, 41};
    const struct {
        const char* name;
        Hashes entries;
        bool accepted;
        std::vector<std::int64_t> stored;
    } cases[] = {
        {"both lists", hashes({1, 0, 1}), true, {41, 40, 41}},
        {"none", {}, true, {}},
        {"past the last list", hashes({0, 2}), false, {}},
        {"negative", hashes({-1}), false, {}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The call replaces the positions in the entries by ids. One entry out of range is enough
        // to refuse them all: {0, 2} fails although 0 is a valid position.
        EXPECT_EQ(c.accepted, VL::Updater::Steps::resolveHashListIds(c.entries, ids, kUser));
        if (c.accepted) {
            std::vector<std::int64_t> got;
            for (const auto& h : c.entries) got.push_back(h->ListID);
            EXPECT_EQ(c.stored, got);
        } else {
            EXPECT_TRUE(log.has(L"lists. The new policy for user 'u-1' is refused.", L"ERROR"));
        }
    }
}

TEST_F(UpdaterOperationsTest, ANewPolicyOrReportingIntervalRestartsTheEventAggregation)
{
    // The stored row has "policy-uuid" and 7200 seconds. A complete policy arrives in all three
    // cases, so the restart depends on a change in one of these two values and not on the policy
    // being written.
    const struct {
        const char* name;
        std::string policyUuid;
        std::string interval;
        bool restarted;
    } cases[] = {
        {"same policy", "policy-uuid", "7200", false},
        {"new policy", "policy-new", "7200", true},
        {"new interval", "policy-uuid", "60", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(base);
        clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
        PolicyReply reply = fullPolicy();
        reply.setPolicyUuid(c.policyUuid);
        reply.set("Minimum-Reporting-Interval-Seconds", c.interval);
        answerWith({policyAnswer(reply)});
        bool flag = false;
        ASSERT_TRUE(run(Op::Policy, flag));
        // A restart stamps the time of the answer; otherwise the start keeps its old value 8.
        EXPECT_EQ(c.restarted ? kAnswered : base.EventsAggregationStart, stored().EventsAggregationStart);
    }
}

// The server that answers is the user's server, whatever its policy says: one move is seen once.
TEST_F(UpdaterOperationsTest, TheAnsweringServerStaysTheUsersServer)
{
    PolicyReply reply = fullPolicy();
    reply.setServerUuid("server-uuid");  // the policy still names the old server
    // All three answers carry "server-b" in their header. Only the first differs from the server
    // stored at that time, so only it may be treated as a move.
    answerWith({policyAnswer(reply, "server-b"), withUuid(304, "server-b"), withUuid(204, "server-b")});
    LogCapture log;
    bool flag = false;
    ASSERT_TRUE(run(Op::Policy, flag));
    EXPECT_TRUE(log.has(L"The policy for user 'u-1' names server \"server-uuid\", but server \"server-b\" answered.",
                        L"WARN"));
    // The count matters, not just the presence: treating the header and the policy's own server
    // name as two changes would log the move twice or turn it back.
    EXPECT_EQ(1u, log.find(L"was transparently moved from server \"server-uuid\" to server \"server-b\"").size());
    E::SettingsEntity row = stored();
    EXPECT_EQ(L"server-b", row.ServerUUID);
    // -1 marks the inventory as not yet reported to the new server.
    EXPECT_EQ(-1, row.LastInventoryReport);

    // Later answers of that server are no move: the inventory is not asked for again.
    row.LastInventoryReport = 99;
    {
        VL::Store::MainStoreWriter w(*main);
        // The row was read from the store and keeps its id, so this updates it. 99 is neither -1
        // nor a time of the clock, so a second reset of the field would be noticed.
        auto copy = std::make_unique<E::SettingsEntity>(row);
        ASSERT_GT(w.addOrUpdateEntity(copy), 0);
        ASSERT_TRUE(w.commit());
    }
    log.clear();
    ASSERT_TRUE(run(Op::Policy, flag));
    ASSERT_TRUE(run(Op::ClientInfo, flag));
    EXPECT_FALSE(log.has(L"transparently moved"));
    EXPECT_EQ(99, stored().LastInventoryReport);
    EXPECT_EQ(L"server-b", stored().ServerUUID);
}

// The copy is named by the row's UUID also when the caller names the user by SID, and holds the
// whole message also when it is larger than one compression chunk.
TEST_F(UpdaterOperationsTest, TheUploadsDebugCopyHoldsExactlyTheBytesSent)
{
    {
        VL::Store::ScanStoreWriter w(*scan);
        // 400 files with a location each make the message larger than 64 KiB. The names contain
        // characters outside ASCII, so a copy that measured characters where bytes are meant would
        // not match.
        for (int i = 0; i < 400; ++i) {
            wchar_t hash[41];
            // The number is padded with zeros to the 40 digits of a hash, and the 41st element
            // holds the terminator. The last file, 399, is looked for in the body below to show
            // that the message goes through to the end.
            std::swprintf(hash, 41, L"%040d", i);
            auto file = std::make_unique<E::InventoryEntity>(E::InventoryEntity{hash, 4096 + i, {}, {}});
            ASSERT_FALSE(w.addOrUpdateEntity(file).empty());
            auto location = std::make_unique<E::LocationsEntity>(E::LocationsEntity{
                0, hash, L"/opt/\u00e4pfel/tool \u65e5\u672c " + std::to_wstring(i) + L".bin", 1000, 2000, L"ann"});
            ASSERT_GT(w.addOrUpdateEntity(location), 0);
        }
        ASSERT_TRUE(w.commit());
    }
    const fs::path copyFile = install / "vl_logs" / "MimeUpload_u-1.txt";
    // A file left from before must be replaced as a whole; old text remaining in it would break
    // the comparison.
    std::ofstream(copyFile) << "an older copy";
    answerWith({withUuid(204), withUuid(204)});
    for (const std::wstring& identity : {kUser, kSid}) {
        SCOPED_TRACE(toUtf8(identity));
        server.clearRequests();
        bool flag = false;
        ASSERT_TRUE(run(Op::Inventory, flag, identity));
        const auto requests = server.requests();
        ASSERT_EQ(1u, requests.size());
        const std::string& sent = requests[0].request.body;
        EXPECT_GT(sent.size(), 64u * 1024);
        EXPECT_NE(std::string::npos, sent.find("0000000000000000000000000000000000000399"));
        // Binary mode keeps line ends as they are, which a byte for byte comparison needs.
        std::ifstream in(copyFile, std::ios::binary);
        std::ostringstream copy;
        copy << in.rdbuf();
        // Comparing inside EXPECT_TRUE makes a failure print the two sizes instead of two bodies
        // of more than 64 KiB.
        EXPECT_TRUE(sent == copy.str()) << "sent " << sent.size() << " bytes, copy " << copy.str().size();
    }
    EXPECT_FALSE(fs::exists(install / "vl_logs" / ("MimeUpload_" + toUtf8(kSid) + ".txt")));

    // A redirected upload sends the same bytes again to the next address.
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.clearRequests();
        // The address leads to the second listener, so the repeated request can be told from the
        // first by its listener.
        Answer moved = withUuid(status, "", {{"Location", server.secondApiBase() + "m-1/u-1"}});
        answerWith({moved, withUuid(204)});
        bool flag = false;
        ASSERT_TRUE(run(Op::Inventory, flag));
        const auto requests = server.requests();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(1, requests[1].listener);
        // The method must remain POST for every one of these statuses, although HTTP clients
        // commonly turn a 301, 302 or 303 into a GET without a body.
        EXPECT_EQ("POST", requests[1].request.method);
        std::ifstream in(copyFile, std::ios::binary);
        std::ostringstream copy;
        copy << in.rdbuf();
        EXPECT_EQ(requests[0].request.body.size(), requests[1].request.body.size());
        // The copy is compared with the second body, the one the new address received, and must
        // hold it once and not appended to the first.
        EXPECT_TRUE(requests[1].request.body == copy.str())
            << "sent " << requests[1].request.body.size() << " bytes, copy " << copy.str().size();
    }
}

// The context keeps what was last reported: the lockdown snapshot (from the SYSTEM row), the
// logon time sent and the count of committed policies.
TEST_F(UpdaterOperationsTest, TheUsersContextKeepsWhatWasReported)
{
    E::SettingsEntity system = base;
    system.UserUUID = L"system-uuid";
    // The well-known SID of the SYSTEM account. The driver and lockdown values are set only in
    // this row, so finding them in the user's context shows that they were read from here.
    system.UserSID = L"S-1-5-18";
    system.IsDriverEnabled = true;
    system.IsLockdownEnabled = true;
    system.RequestedLockdownMode = VL::Enums::ClientLockdownMode::Enabled;
    E::SettingsEntity user = base;
    user.ClientState = ClientState::Connected;
    reset(user);
    {
        // Added after reset, which empties the whole Settings table first.
        VL::Store::MainStoreWriter w(*main);
        auto copy = std::make_unique<E::SettingsEntity>(system);
        ASSERT_GT(w.addOrUpdateEntity(copy), 0);
        ASSERT_TRUE(w.commit());
    }
    // -1 says that nothing is counted for this user yet, as distinct from the 0 that a
    // registration leaves.
    EXPECT_EQ(-1, Updater::getPolicyUpdateCount(stored()));

    PolicyReply moving = fullPolicy();
    moving.setEndpoint(server.secondApiBase());  // the policy names the endpoint to move to
    // One answer for each exchange below, in order: registration, policy, client information,
    // re-registration. A different order of calls would pair them with the wrong answers.
    answerWith({withUuid(201), policyAnswer(moving), withUuid(204), withUuid(201)});
    bool flag = false;
    ASSERT_TRUE(run(Op::Register, flag));
    const VL::UserContextManager::UserContext* context = users.getUserContext(kSid);
    // The pointer is read again after each later step, so it must be valid before going on. The
    // later operations are expected to update this same context.
    ASSERT_NE(nullptr, context);
    auto state = context->lockdownState();
    EXPECT_EQ(1, state.driverEnabled);
    EXPECT_EQ(static_cast<std::int32_t>(VL::Enums::ClientLockdownMode::Enabled), state.appliedLockdownMode);
    EXPECT_EQ(0, state.committedPolicies);
    EXPECT_EQ(VL::UserContextManager::UserSettingsHelper::getLastLogonTime(stored(), context),
              context->lastLogonTimeSent());
    EXPECT_EQ(0, Updater::getPolicyUpdateCount(stored()));

    ASSERT_TRUE(run(Op::Policy, flag));
    // Two counts are involved: this one grows when a policy is committed, and the one in the
    // lockdown snapshot is what the server was last told. The client information sent next brings
    // the second up to 1.
    EXPECT_EQ(1, Updater::getPolicyUpdateCount(stored()));
    ASSERT_TRUE(run(Op::ClientInfo, flag));
    EXPECT_EQ(1, context->lockdownState().committedPolicies);

    {
        VL::Store::MainStoreReader reader(*main, false);
        // Values that no exchange here would produce show that the call puts its arguments into
        // the context as they are, the count as well as the logon time.
        Updater::storeClientState(reader, stored(), 42, 777);
    }
    EXPECT_EQ(42, context->lockdownState().committedPolicies);
    EXPECT_EQ(777, context->lastLogonTimeSent());

    // The re-registration tells the new server the user is new to it.
    ASSERT_TRUE(run(Op::ReRegister, flag));
    const auto requests = server.requests();
    ASSERT_EQ(4u, requests.size());
    // The first registration reports the state in the row, Connected. The re-registration reports
    // Never-Connected although the row still says otherwise.
    EXPECT_NE(std::string::npos, requests[0].request.body.find("Client-State: Connected\r\n"));
    EXPECT_NE(std::string::npos, requests[3].request.body.find("Client-State: Never-Connected\r\n"));
    // The new server has been told of no policy yet, so the count falls back from 42 to 0.
    EXPECT_EQ(0, context->lockdownState().committedPolicies);
}

// The server moves the user: the 301 names the new endpoint, the re-registration there makes it
// the user's address, and the next exchanges go there.
TEST_F(UpdaterOperationsTest, AMovedUserReRegistersAtTheNewEndpoint)
{
    E::SettingsEntity user = base;
    // Emptied so that the endpoint checked below can only have come from the server's 301.
    user.PrimaryServerEndpointURI.clear();
    reset(user);
    server.editScript("u-1", [&](VL::TestServer::UserScript& script) { script.movedTo = server.secondApiBase(); });
    LogCapture log;
    bool flag = true;
    EXPECT_FALSE(run(Op::Policy, flag));
    EXPECT_TRUE(log.has(L"We won't follow the redirect and will do re-registration soon."));
    EXPECT_EQ(toWide(server.secondApiBase()), stored().PrimaryServerEndpointURI);
    // The redirect only records where to go. ServerHost stays until the re-registration has
    // succeeded, so a failure in between leaves the old address in use.
    EXPECT_EQ(toWide(server.apiBase()), stored().ServerHost);

    ASSERT_TRUE(run(Op::ReRegister, flag));
    EXPECT_EQ(toWide(server.secondApiBase()), stored().ServerHost);
    ASSERT_TRUE(run(Op::Policy, flag));  // no policy on the script: 304
    EXPECT_FALSE(flag);
    ASSERT_TRUE(run(Op::Ping, flag));
    EXPECT_TRUE(flag);

    const auto requests = server.requestsOf("u-1");
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ(301, requests[0].status);
    // The first request still reaches the old address and gets the 301; the re-registration and
    // the two exchanges after it go to listener 1. Of the four only the re-registration names a
    // resource, "client".
    const int listeners[] = {0, 1, 1, 1};
    const char* resources[] = {"", "client", "", ""};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(listeners[i], requests[i].listener) << i;
        EXPECT_EQ(resources[i], requests[i].resource) << i;
    }
}

// A server that no longer knows the user: the row starts over (the user registers again) and the
// user's policy rows go; the operation still fails.
TEST_F(UpdaterOperationsTest, AForgottenUserStartsOver)
{
    E::SettingsEntity user = base;
    // Set to Connected first, since the fixture's row is NeverConnected already and the change
    // back would otherwise not be seen.
    user.ClientState = ClientState::Connected;
    reset(user);
    answerWith({ManagementServer::failure(404, "ERR-400-404", "unknown user")});
    LogCapture log;
    bool flag = true;
    EXPECT_FALSE(run(Op::Policy, flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(log.has(L"We were expecting response code 200, but we got 404."));
    const E::SettingsEntity row = stored();
    EXPECT_EQ(ClientState::NeverConnected, row.ClientState);
    EXPECT_TRUE(row.ServerUUID.empty());
    // Without the old ETag the next policy request cannot be answered with "unchanged" for a
    // policy whose rows are gone.
    EXPECT_TRUE(row.HttpETag.empty());
    // The address is kept, because the new registration needs it.
    EXPECT_EQ(base.ServerHost, row.ServerHost);
    // Of the five earlier rows the rule, certificate, hash and path rows are gone, and the Lists
    // row remains.
    EXPECT_EQ(std::vector<std::wstring>{L"list old-list"}, policyRows());
}

}  // namespace
