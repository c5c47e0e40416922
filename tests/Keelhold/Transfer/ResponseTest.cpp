// Server answers applied to a user's Settings row in a real main store: the consequences per
// answer, the forgotten user, moves, endpoints, the offline turn and its UI resend, the check of
// the expected code and the lockdown snapshot.
#include "Keelhold/Transfer/Response.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/UIHandler/UiResendQueue.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "support/Eventually.h"
#include "support/LogLines.h"

namespace {

using namespace VL::Test;
using VL::Enums::ClientState;
using VL::Transfer::TransferRequest;
using VL::UIHandler::UiResendQueue;
namespace Response = VL::Transfer::Response;

// The tests pin the clock to this second, so a time that the code takes from the clock can be
// compared exactly.
constexpr std::int64_t kNow = 1'800'000'000;
// One second before kNow, so a column filled from the response time can be told from one filled
// from the clock: contact shows kNow - 1, a failure shows kNow.
constexpr std::int64_t kResponseTime = kNow - 1;
// The key the UI queue is expected to hold for the fixture's user: its domain, a backslash and its
// name.
const std::wstring kKey = L"HOST\\ann";

// A finished exchange as the transfer leaves it.
TransferRequest answer(std::int32_t code, const std::string& headers = "",
                       std::int32_t method = VL::Transfer::MethodGet)
{
    TransferRequest request;
    request.responseCode = code;
    request.method = method;
    request.responseTime = kResponseTime;
    // Both validators differ from the ones SetUp stores, so a row can show three distinct
    // outcomes: old values kept, these values stored, or both emptied.
    request.lastModified = "Mon, 14 Dec 2026 10:00:00 GMT";
    request.eTag = "\"v2\"";
    // The closing blank line is appended here, so each header line in `headers` must bring its own
    // CRLF; without it the end of the header block would run into the last header.
    std::istringstream raw("HTTP/1.1 " + std::to_string(code) + " X\r\n" + headers + "\r\n");
    request.responseHeaders.parseHeaders(raw);
    return request;
}

// Names the same server as the fixture's row, so an answer with this header proves contact without
// being a move.
const std::string kUuidHeader = "X-VELMX-Server-UUID: server-a\r\n";

// Each test gets a main store holding one connected user. `user` plays two parts: it is the
// current row that apply() hands to updateSettings, and its SettingsID is the key by which
// stored() reads the result. A test that goes on from a changed row must therefore assign it back
// to `user` first.
class ResponseTest : public StoreFixture {
protected:
    void SetUp() override
    {
        VL::Platform::Clock::setCurrent(VL::Platform::FixedClock::atSeconds(kNow));
        // The queue is one instance shared by the whole process, so keys left by another test
        // would otherwise be counted here.
        UiResendQueue::instance().takeAll();
        main = makeStore<VL::Store::MainStore>("main.db");
        user.UserUUID = L"user-uuid";
        user.UserSID = L"S-1-22-1-1000";
        user.UserName = L"ann";
        user.UserDomain = L"HOST";
        user.MachineUUID = L"machine-uuid";
        user.ServerUUID = L"server-a";
        user.ClientState = ClientState::Connected;
        user.IsVLEnabled = true;
        // With contact 10 seconds ago and an interval of 120, a failed answer leaves this user
        // Connected. Tests that want the offline turn move LastServerConnection further back.
        user.OnlineValidationIntervalSeconds = 120;
        user.LastServerConnection = kNow - 10;
        user.LastConnectionFailure = 5;
        // An arbitrary marker: a scheduled inventory shows as -1, so a 77 read back means that
        // nothing was scheduled.
        user.LastInventoryReport = 77;
        user.HttpLastModified = L"Sun, 13 Dec 2026 10:00:00 GMT";
        user.HttpETag = L"\"v1\"";
        user.PrimaryServerEndpointURI = L"https://old.example/api";
        store(user);
    }
    // Emptying the queue and resetting the clock keeps this test's keys and its fixed time from
    // reaching the next one, as both are process-wide.
    void TearDown() override
    {
        UiResendQueue::instance().takeAll();
        VL::Platform::Clock::setCurrent(nullptr);
    }

    // Writes `row` as the user's stored row (its id filled in).
    void store(E::SettingsEntity& row)
    {
        VL::Store::MainStoreWriter w(*main);
        // The writer gets a copy, so `row` stays as the test set it and only its id changes, after
        // the commit has succeeded. A failing ASSERT leaves just this helper; the calling test
        // runs on.
        auto copy = std::make_unique<E::SettingsEntity>(row);
        const auto id = w.addOrUpdateEntity(copy);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(w.commit());
        row.SettingsID = id;
    }
    bool apply(const TransferRequest& request, const E::SettingsEntity& newRow)
    {
        // The helper makes no commit of its own, and its writer ends with the call. What stored()
        // reads afterwards through a new reader is therefore what updateSettings left behind.
        VL::Store::MainStoreWriter w(*main);
        return Response::updateSettings(w, std::make_unique<E::SettingsEntity>(newRow), user, request);
    }
    // New row and current row are equal here, so each difference found later comes from the answer
    // and not from a parsed body.
    bool apply(const TransferRequest& request) { return apply(request, user); }
    E::SettingsEntity stored() const
    {
        VL::Store::MainStoreReader reader(*main, false);
        auto row = reader.selectEntity<E::SettingsEntity>(user.SettingsID);
        // An ASSERT cannot be used in a function that returns a value. A missing row is recorded
        // as a failure and a default entity is returned, so the caller's comparisons still run.
        EXPECT_NE(row, nullptr);
        return row ? *row : E::SettingsEntity{};
    }

    std::unique_ptr<VL::Store::MainStore> main;
    E::SettingsEntity user;
};

// Each case stores the state before, applies one answer and compares the complete row, so a column
// changed by mistake fails the test as well. The log lines and the UI queue are then checked
// against the same case.
TEST_F(ResponseTest, EachAnswerChangesTheRowAsItMeans)
{
    struct Case {
        const char* name;
        std::int32_t code;
        std::string headers;
        std::int32_t method;
        ClientState before;
        bool enabledBefore;
        // Expected row values; nullopt: unchanged.
        std::optional<ClientState> state;
        bool contact;  // LastServerConnection becomes the response time
        bool failure;  // LastConnectionFailure becomes now
        std::optional<bool> enabled;
        // Kept leaves the row's own validators, Stored takes those of the answer, Cleared empties
        // both. In the table only a 200 to a GET stores them; a HEAD keeps them even with 406 or
        // 500.
        enum { Kept, Stored, Cleared } validators;
    };
    using V = Case;
    // Contact needs both an accepted code and the UUID header: 200 without it still enables VL and
    // stores the validators, but leaves state and contact time alone. 406 is accepted too, so with
    // the header it proves contact while it disables VL. 500 counts as a failure even with the
    // header.
    const Case cases[] = {
        {"200 with the UUID", 200, kUuidHeader, VL::Transfer::MethodGet, ClientState::NotConnected, false,
         ClientState::Connected, true, false, true, V::Stored},
        {"201 with the UUID", 201, kUuidHeader, VL::Transfer::MethodPut, ClientState::NeverConnected, false,
         ClientState::Connected, true, false, true, V::Kept},
        {"204 with the UUID", 204, kUuidHeader, VL::Transfer::MethodPost, ClientState::Connected, true,
         ClientState::Connected, true, false, true, V::Kept},
        {"304 with the UUID", 304, kUuidHeader, VL::Transfer::MethodGet, ClientState::Connected, false,
         ClientState::Connected, true, false, true, V::Kept},
        {"406 with the UUID", 406, kUuidHeader, VL::Transfer::MethodGet, ClientState::NotConnected, true,
         ClientState::Connected, true, false, false, V::Cleared},
        {"200 without the UUID", 200, "", VL::Transfer::MethodGet, ClientState::NotConnected, false, std::nullopt,
         false, false, true, V::Stored},
        {"204 without the UUID", 204, "", VL::Transfer::MethodPost, ClientState::NeverConnected, false, std::nullopt,
         false, false, true, V::Kept},
        {"406 without the UUID", 406, "", VL::Transfer::MethodGet, ClientState::Connected, true, std::nullopt, false,
         false, false, V::Cleared},
        {"406 to a HEAD", 406, kUuidHeader, VL::Transfer::MethodHead, ClientState::Connected, false,
         ClientState::Connected, true, false, false, V::Kept},
        {"200 to a HEAD", 200, kUuidHeader, VL::Transfer::MethodHead, ClientState::Connected, true,
         ClientState::Connected, true, false, true, V::Kept},
        {"404 of another cause", 404, "X-Cause-Error-Code: ERR-400-400\r\n", VL::Transfer::MethodGet,
         ClientState::Connected, true, std::nullopt, false, true, std::nullopt, V::Cleared},
        {"500", 500, kUuidHeader, VL::Transfer::MethodGet, ClientState::NotConnected, false, std::nullopt, false,
         true, std::nullopt, V::Cleared},
        {"500 to a HEAD", 500, "", VL::Transfer::MethodHead, ClientState::Connected, true, std::nullopt, false, true,
         std::nullopt, V::Kept},
        {"403", 403, kUuidHeader, VL::Transfer::MethodPut, ClientState::Connected, true, std::nullopt, false, true,
         std::nullopt, V::Cleared},
        {"302", 302, kUuidHeader, VL::Transfer::MethodGet, ClientState::Connected, false, std::nullopt, false, true,
         std::nullopt, V::Kept},
        {"no response", -1, "", VL::Transfer::MethodGet, ClientState::Connected, true, std::nullopt, false, true,
         std::nullopt, V::Kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only these two columns vary between cases. `user` is never refreshed from the store in
        // this loop, so a case does not inherit what the one before it wrote.
        user.ClientState = c.before;
        user.IsVLEnabled = c.enabledBefore;
        store(user);
        // Drops what earlier cases queued, so the check at the end of the loop sees this answer's
        // keys alone.
        UiResendQueue::instance().takeAll();
        LogLines log;

        ASSERT_TRUE(apply(answer(c.code, c.headers, c.method)));

        // Starting from the full current row makes "unchanged" the default; each condition below
        // replaces only the columns its case names.
        E::SettingsEntity expected = user;
        if (c.state) expected.ClientState = *c.state;
        if (c.contact) expected.LastServerConnection = kResponseTime;
        if (c.failure) expected.LastConnectionFailure = kNow;
        if (c.enabled) expected.IsVLEnabled = *c.enabled;
        if (c.validators == V::Stored) {
            expected.HttpLastModified = L"Mon, 14 Dec 2026 10:00:00 GMT";
            expected.HttpETag = L"\"v2\"";
        } else if (c.validators == V::Cleared) {
            expected.HttpLastModified.clear();
            expected.HttpETag.clear();
        }
        EXPECT_EQ(stored(), expected);

        // Only the change to Connected counts. The 406 case that starts at NotConnected expects
        // the line; the 204 case that starts at Connected does not. An empty `state` compares
        // unequal to Connected, so failures expect no line.
        const bool online = c.state == ClientState::Connected && c.before != ClientState::Connected;
        EXPECT_EQ(log.has(L"User \"ann\" is now online.", L"INFO"), online);
        // An empty `enabled` equals neither true nor false, so failure cases expect neither of the
        // two lines. An accepted answer that confirms the current setting logs nothing either.
        EXPECT_EQ(log.has(L"VL for user \"ann\" is now enabled.", L"INFO"), c.enabled == true && !c.enabledBefore);
        EXPECT_EQ(log.has(L"VL for user \"ann\" is now disabled.", L"INFO"), c.enabled == false && c.enabledBefore);
        EXPECT_FALSE(log.has(L"moved"));
        // The tray program hears of a changed connection state only.
        const auto queued = UiResendQueue::instance().takeAll();
        EXPECT_EQ(queued, online ? std::vector<std::wstring>{kKey} : std::vector<std::wstring>{});
    }
}

// Two users get the same set of policy rows, so the test can show that the reset reaches one of
// them only. A 404 with a similar cause code comes first and must delete nothing.
TEST_F(ResponseTest, ForgottenUserIsResetAndLosesItsPolicyRows)
{
    E::SettingsEntity other = fullSettings(L"other");
    // Marks the row as not stored yet; store() then fills in the real id, which the Lists and
    // HashLists rows below refer to.
    other.SettingsID = 0;
    store(other);
    std::int64_t listIds[2] = {};
    {
        VL::Store::MainStoreWriter w(*main);
        int i = 0;
        for (const E::SettingsEntity* row : {&user, &other}) {
            auto list = std::make_unique<E::ListsEntity>(E::ListsEntity{0, row->SettingsID, L"list-" + row->UserUUID});
            // The Lists row has to be written first, because the id returned here goes into the
            // HashLists row as its reference.
            listIds[i] = w.addOrUpdateEntity(list);
            ASSERT_GT(listIds[i], 0);
            auto hash = std::make_unique<E::HashListsEntity>(
                E::HashListsEntity{0, row->SettingsID, L"0123456789ABCDEF0123456789ABCDEF01234567", listIds[i]});
            ASSERT_GT(w.addOrUpdateEntity(hash), 0);
            auto path = std::make_unique<E::PathListsEntity>(E::PathListsEntity{0, row->UserUUID, L"/opt/", L"l"});
            ASSERT_GT(w.addOrUpdateEntity(path), 0);
            auto cert = std::make_unique<E::CertificateListsEntity>(
                E::CertificateListsEntity{0, row->UserUUID, L"CN=Vendor", L"l"});
            ASSERT_GT(w.addOrUpdateEntity(cert), 0);
            E::PolicyRulesEntity r;
            r.UserUUID = row->UserUUID;
            r.PolicyRuleUUID = L"rule-" + row->UserUUID;
            r.PolicyRuleType = VL::Enums::PolicyRuleType::DenyExecution;
            r.PolicyRuleMessage = L"denied";
            auto rule = std::make_unique<E::PolicyRulesEntity>(r);
            ASSERT_GT(w.addOrUpdateEntity(rule), 0);
            ++i;
        }
        ASSERT_TRUE(w.commit());
    }
    // Counts one user's rows over five tables. Lists and HashLists are matched by SettingsID, the
    // other three by UserUUID. With one row in each table the total is 5, and a comparison adds 0
    // or 1 to it.
    const auto ownedRows = [&](const E::SettingsEntity& row) {
        VL::Store::MainStoreReader reader(*main, false);
        std::size_t n = 0;
        for (const auto& h : reader.select<E::HashListsEntity>()) n += h->SettingsID == row.SettingsID;
        for (const auto& l : reader.select<E::ListsEntity>()) n += l->SettingsID == row.SettingsID;
        n += reader.selectFiltered<E::PathListsEntity>(row.UserUUID).size();
        n += reader.selectFiltered<E::CertificateListsEntity>(row.UserUUID).size();
        n += reader.selectFiltered<E::PolicyRulesEntity>(row.UserUUID).size();
        return n;
    };
    ASSERT_EQ(ownedRows(user), 5u);

    // Only that cause means "forgotten".
    ASSERT_TRUE(apply(answer(404, "X-Cause-Error-Code: ERR-400-4040\r\n")));
    // ERR-400-4040 begins with ERR-400-404, so a comparison by prefix would delete the rows here.
    // The answer is treated as an ordinary failure, which sets the failure time.
    EXPECT_EQ(ownedRows(user), 5u);
    EXPECT_EQ(stored().LastConnectionFailure, kNow);
    // The failure changed the stored row, so it is taken over before the expected row of the next
    // step is built from `user`.
    user = stored();
    UiResendQueue::instance().takeAll();

    // The new row carries a policy that must not survive the reset: the expected row is built from
    // `user`, which lacks it.
    E::SettingsEntity changed = user;
    changed.PolicyUUID = L"policy-from-this-answer";
    ASSERT_TRUE(apply(answer(404, "X-Cause-Error-Code: ERR-400-404\r\nX-Recovery-Action: Resend-Full-Inventory\r\n"),
                      changed));

    E::SettingsEntity expected = user;
    // The expected values come from the shared helper, so the test follows a change of the
    // defaults. The two direct checks below fix the state and the emptied ETag independently of
    // it.
    VL::UserContextManager::UserSettingsHelper::setDefaultSettings(expected);
    expected.LastInventoryReport = -1;  // the recovery action still counts
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(stored().ClientState, ClientState::NeverConnected);
    EXPECT_TRUE(stored().HttpETag.empty());
    // The Lists rows stay; the rest of the user's policy is gone, the other user's is whole.
    EXPECT_EQ(ownedRows(user), 1u);
    EXPECT_EQ(ownedRows(other), 5u);
    // The user was Connected and is now NeverConnected, a changed state, so the key is queued
    // once.
    EXPECT_EQ(UiResendQueue::instance().takeAll(), std::vector<std::wstring>{kKey});
}

// Tells two kinds of move apart. In a transparent one the answer's header names a server other
// than the row's; in the other the caller's new row already carries a different ServerUUID. Both
// set LastInventoryReport to -1, as does a request by the server.
TEST_F(ResponseTest, MovesBetweenServersScheduleTheInventory)
{
    struct Case {
        const char* name;
        std::int32_t code;
        std::int32_t method;
        std::string headers;
        std::wstring newServer;  // the new row's ServerUUID, as the caller's parse left it
        bool transparent;
        bool moved;
    };
    // The third case shows that the header alone is no move for a registration: server-b answers a
    // PUT, the row keeps server-a, and nothing is scheduled. The fourth shows that a changed row
    // counts even when the answer is a 403.
    const Case cases[] = {
        {"ping to another server", 200, VL::Transfer::MethodHead, "X-VELMX-Server-UUID: server-b\r\n", L"server-a",
         true, false},
        {"registration with another UUID", 201, VL::Transfer::MethodPut, "X-VELMX-Server-UUID: server-b\r\n",
         L"server-b", false, true},
        {"registration, row unchanged", 201, VL::Transfer::MethodPut, "X-VELMX-Server-UUID: server-b\r\n",
         L"server-a", false, false},
        {"refused registration, new server", 403, VL::Transfer::MethodPut, "", L"server-c", false, true},
        {"policy from the same server", 200, VL::Transfer::MethodGet, kUuidHeader, L"server-a", false, false},
        {"server asks for the inventory", 304, VL::Transfer::MethodGet, kUuidHeader + "X-Recovery-Action: "
                                                                                      "Resend-Full-Inventory\r\n",
         L"server-a", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(user);
        LogLines log;
        E::SettingsEntity newRow = user;
        // Stands in for the caller's parse of the body; `user` keeps server-a as the old side of
        // the comparison.
        newRow.ServerUUID = c.newServer;
        ASSERT_TRUE(apply(answer(c.code, c.headers, c.method), newRow));

        EXPECT_EQ(log.has(L"User \"ann\" was transparently moved from server \"server-a\" to server \"server-b\". We "
                          L"will send our inventory soon to get in sync.",
                          L"INFO"),
                  c.transparent);
        EXPECT_EQ(log.has(L"User \"ann\" was moved from server \"server-a\" to server \"" + c.newServer +
                              L"\". We will send our inventory soon to get in sync.",
                          L"INFO"),
                  c.moved);
        const bool recovery = c.headers.find("Resend-Full-Inventory") != std::string::npos;
        EXPECT_EQ(log.has(L"User \"ann\" received request to resend its full inventory. We'll do it very soon.",
                          L"INFO"),
                  recovery);
        const E::SettingsEntity row = stored();
        // Any one of the three causes is enough for -1; otherwise the fixture's 77 must still be
        // there.
        EXPECT_EQ(row.LastInventoryReport, c.transparent || c.moved || recovery ? -1 : 77);
        // Only a transparent move makes the answering server the user's.
        EXPECT_EQ(row.ServerUUID, c.transparent ? L"server-b" : c.newServer);
        if (c.method == VL::Transfer::MethodHead) {
            EXPECT_EQ(row.HttpETag, user.HttpETag);
        }
        if (c.transparent) {
            // The next answer of that server is no move: the inventory is not asked for again.
            const E::SettingsEntity original = user;
            user = row;
            // Back to the marker, since the first answer left -1 and a second scheduling could not
            // be seen otherwise.
            user.LastInventoryReport = 77;
            store(user);
            LogLines again;
            ASSERT_TRUE(apply(answer(c.code, c.headers, c.method)));
            EXPECT_FALSE(again.has(L"was transparently moved"));
            EXPECT_EQ(77, stored().LastInventoryReport);
            // The later cases compare against server-a, so the row that now names server-b must
            // not stay in `user`.
            user = original;
        }
    }
}

TEST_F(ResponseTest, MovedEndpointIsStoredOnlyAsAnHttpAddress)
{
    struct Case {
        const char* name;
        std::int32_t code;
        std::string header;  // raw value of X-Server-Endpoint-URI, "" for none
        std::wstring stored;
        bool warned;
    };
    // The header is looked at for a 301 only. Blanks around the value are cut off before the
    // check, while a blank or control character inside it rejects the address. Rejecting logs a
    // warning and keeps the old endpoint; a missing header keeps it without a warning.
    const Case cases[] = {
        {"trimmed https", 301, "  https://new.example:8443/api \t", L"https://new.example:8443/api", false},
        {"upper-case scheme", 301, "HTTP://10.0.0.2/", L"HTTP://10.0.0.2/", false},
        {"another scheme", 301, "file:///etc/passwd", L"https://old.example/api", true},
        {"blank inside", 301, "https://new.example/a b", L"https://old.example/api", true},
        {"control inside", 301, "https://new.example/\x01x", L"https://old.example/api", true},
        {"no host", 301, "https:///api", L"https://old.example/api", true},
        {"no header", 301, "", L"https://old.example/api", false},
        {"not a 301", 302, "https://new.example/api", L"https://old.example/api", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(user);
        LogLines log;
        // An empty value leaves the header out altogether instead of sending it empty.
        const std::string headers = c.header.empty() ? "" : "X-Server-Endpoint-URI: " + c.header + "\r\n";
        ASSERT_TRUE(apply(answer(c.code, headers)));
        EXPECT_EQ(stored().PrimaryServerEndpointURI, c.stored);
        EXPECT_EQ(log.has(L"is not an http(s) address; it is not stored.", L"WARN"), c.warned);
        // The rejected address may be logged, but its control character must not reach the log
        // line as it came.
        for (const auto& line : log.matching(L"new endpoint")) EXPECT_EQ(line.find(L'\x01'), std::wstring::npos);
    }
}

TEST(EndpointUri, OnlyHttpAddressesWithoutBlanksOrControlsAreStorable)
{
    const struct {
        std::wstring uri;
        bool storable;
    } cases[] = {
        {L"https://server.example/api/", true},
        {L"http://127.0.0.1:8080", true},
        {L"HttpS://Server", true},
        {L"https://[::1]:443/x?y=1", true},
        {L"", false},
        {L"https://", false},
        {L"https:///x", false},
        {L"https://?q", false},
        {L"ftp://server/", false},
        {L"server.example/api", false},
        {L"javascript:alert(1)", false},
        {L"https://server/a b", false},
        {L"https://server/a\tb", false},
        {L"https://server/\r\nX-Forged: 1", false},
        {L"https://server/\x7f", false},
        {L"https://server/\x85", false},
        {L"https://server/\x00a0", false},
        {L"https://server/\x2028", false},
        {L" https://server/", false},
    };
    // A failure prints only the length of the URI, which cases can share: the one with a blank and
    // the one with a tab are both 18 long.
    for (const auto& c : cases) EXPECT_EQ(Response::isStorableEndpointUri(c.uri), c.storable) << c.uri.size();
}

// Walks one user through offline, still offline, online again and two checks of the contact age.
// Each step starts from the row the step before it stored, so their order matters.
TEST_F(ResponseTest, StaleContactTurnsTheUserOfflineAndQueuesOneResend)
{
    // An age of 200 seconds is beyond the interval of 120, so the next answer without proof of
    // contact has to turn the user offline.
    user.LastServerConnection = kNow - 200;
    store(user);
    LogLines log;

    ASSERT_TRUE(apply(answer(500)));
    E::SettingsEntity row = stored();
    EXPECT_EQ(row.ClientState, ClientState::NotConnected);
    EXPECT_EQ(row.LastConnectionFailure, kNow);
    EXPECT_EQ(row.LastServerConnection, kNow - 200);
    EXPECT_TRUE(log.has(L"User \"ann\" is now offline.", L"INFO"));
    // Reading the size leaves the key in the queue. The takeAll after the second failure then
    // shows that it still holds this one key and no more.
    EXPECT_EQ(UiResendQueue::instance().size(), 1u);

    // Already offline: the next failure changes no state and queues nothing more.
    user = row;
    ASSERT_TRUE(apply(answer(-1)));
    EXPECT_EQ(stored().ClientState, ClientState::NotConnected);
    EXPECT_EQ(UiResendQueue::instance().takeAll(), std::vector<std::wstring>{kKey});

    // The next proof of contact brings the user back, queued again.
    user = stored();
    ASSERT_TRUE(apply(answer(304, kUuidHeader)));
    EXPECT_EQ(stored().ClientState, ClientState::Connected);
    EXPECT_TRUE(log.has(L"User \"ann\" is now online.", L"INFO"));
    EXPECT_EQ(UiResendQueue::instance().takeAll(), std::vector<std::wstring>{kKey});

    // A proof of contact in the answer itself counts, however old the stored one was.
    user = stored();
    // The row is stale again, but the 200 sets the contact time to one second ago, so the user
    // never goes offline and nothing is queued.
    user.LastServerConnection = kNow - 200;
    store(user);
    ASSERT_TRUE(apply(answer(200, kUuidHeader)));
    EXPECT_EQ(stored().ClientState, ClientState::Connected);
    EXPECT_EQ(stored().LastServerConnection, kResponseTime);
    EXPECT_EQ(UiResendQueue::instance().size(), 0u);

    // Fresh contact within the interval stays Connected.
    user = stored();
    // The limit itself: an age of exactly 120 seconds still counts as fresh, so only a greater one
    // turns the user offline.
    user.LastServerConnection = kNow - 120;
    store(user);
    ASSERT_TRUE(apply(answer(500)));
    EXPECT_EQ(stored().ClientState, ClientState::Connected);
    EXPECT_EQ(UiResendQueue::instance().size(), 0u);
}

TEST_F(ResponseTest, FailedWriteReportsFalseAndTellsTheUiNothing)
{
    // With contact this old, a successful write would turn the user offline and queue a key. The
    // empty queue therefore shows that the UI is told only after the row was written.
    user.LastServerConnection = kNow - 200;
    store(user);
    E::SettingsEntity other = fullSettings(L"other");
    other.SettingsID = 0;
    store(other);
    // The row cannot be written: its SID is another user's.
    E::SettingsEntity clash = user;
    clash.UserSID = other.UserSID;
    EXPECT_FALSE(apply(answer(500), clash));
    EXPECT_EQ(UiResendQueue::instance().size(), 0u);
    // The whole row is compared, so neither the offline turn nor the failure time may be left
    // behind by the failed write.
    EXPECT_EQ(stored(), user);
}

TEST(UnexpectedResponse, WrongCodesAreLoggedAndNoResponseAsksForASearch)
{
    VL::Transfer::ProxySelector idle;  // no thread: a granted search stays pending
    // Registers a pointer to a local object, so it has to be reset before this test ends.
    VL::Transfer::setActiveProxySelector(&idle);
    // Causes are logged from code 400 up: 404 and 500 do, 304 and 399 do not. The case with -1
    // must stay last, because no thread takes up the pending search and each case after it would
    // find searchPending still true.
    const struct {
        std::int32_t expected;
        std::int32_t code;
        bool causeLogged;
        bool search;
    } cases[] = {
        {200, 200, false, false}, {201, 201, false, false}, {200, 304, false, false},
        {200, 404, true, false},  {201, 500, true, false},  {200, 399, false, false},
        {200, -1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        LogLines log;
        TransferRequest request = answer(c.code, "X-Cause: disk full\r\nX-Limit: 10\r\n");
        // The result says only whether the codes match. A 304 where 200 was expected gives false
        // and a warning, though no cause is logged for it.
        EXPECT_EQ(Response::unexpectedResponse(request, c.expected), c.expected == c.code);
        const std::wstring warning = L"We were expecting response code " + std::to_wstring(c.expected) +
                                     L", but we got " + std::to_wstring(c.code) + L".";
        EXPECT_EQ(log.has(warning, L"WARN"), c.expected != c.code);
        EXPECT_EQ(log.has(L"Info from the server about the error> X-Cause: disk full", L"WARN"), c.causeLogged);
        EXPECT_EQ(log.has(L"X-Limit: 10"), c.causeLogged);
        EXPECT_EQ(idle.searchPending(), c.search);
    }
    // A search already pending is asked for again; the selector drops the request.
    TransferRequest again = answer(-1);
    EXPECT_FALSE(Response::unexpectedResponse(again, 200));
    EXPECT_TRUE(idle.searchPending());
    VL::Transfer::setActiveProxySelector(nullptr);

    // Without a selector nothing is asked for.
    EXPECT_FALSE(Response::unexpectedResponse(again, 200));
}

// The counterpart with a running thread: the search is taken up and finished, not left pending as
// in the test before.
TEST(UnexpectedResponse, NoResponseWakesTheSelectorsSearch)
{
    VL::Transfer::ProxySelector selector;
    selector.start();
    VL::Transfer::setActiveProxySelector(&selector);
    TransferRequest request = answer(-1);
    EXPECT_FALSE(Response::unexpectedResponse(request, 200));
    // The search was granted and ran on the selector's thread.
    EXPECT_TRUE(VL::Test::eventually([&] { return !selector.searchPending(); }, std::chrono::seconds(30)));
    // A new request is granted again once the earlier search is over.
    EXPECT_TRUE(selector.requestSearch());
    // Unregistered before it is stopped, so no caller can reach the selector through the global
    // pointer while it ends.
    VL::Transfer::setActiveProxySelector(nullptr);
    selector.terminate();
}

TEST_F(ResponseTest, LockdownSnapshotComesFromTheSystemRow)
{
    // Both fields start at 9, a value no case expects, so a field that getLockdownState fails to
    // write shows up even where 0 is expected. `third` has to come back as committedPolicies.
    const auto snapshot = [&](const E::SettingsEntity& row, std::int64_t third) {
        VL::Store::MainStoreReader reader(*main, false);
        Response::LockdownState state;
        state.driverEnabled = 9;
        state.appliedLockdownMode = 9;
        Response::getLockdownState(state, reader, row, third);
        return state;
    };
    // The user's own row has everything switched on, so zeros in the snapshot can only mean that
    // this row was not used for the flags.
    user.IsDriverEnabled = true;
    user.IsLockdownEnabled = true;
    user.RequestedLockdownMode = VL::Enums::ClientLockdownMode::Enabled;
    store(user);

    // No SYSTEM row: both flags 0, whatever the user's row says.
    auto state = snapshot(user, 42);
    EXPECT_EQ(state.driverEnabled, 0);
    EXPECT_EQ(state.appliedLockdownMode, 0);
    EXPECT_EQ(state.committedPolicies, 42);

    E::SettingsEntity system;
    system.UserUUID = L"system-uuid";
    // The well-known SID of the local SYSTEM account.
    system.UserSID = L"S-1-5-18";
    system.UserName = L"SYSTEM";
    system.IsDriverEnabled = true;
    system.IsLockdownEnabled = false;
    system.RequestedLockdownMode = VL::Enums::ClientLockdownMode::ReportedAsEnabled;
    store(system);

    // The requested mode is the same in all cases, but the snapshot shows it as 2 only while
    // IsLockdownEnabled is set, and as 0 otherwise. The driver flag follows its own column
    // independently of that.
    const struct {
        const char* name;
        bool lockdownOn;
        bool driver;
        bool userIsSystem;
        std::uint8_t driverFlag;
        std::int32_t mode;
    } cases[] = {
        {"requested, not applied", false, true, false, 1, 0},
        {"applied", true, true, false, 1, 2},
        {"applied, driver off", true, false, false, 0, 2},
        {"the SYSTEM row itself", true, true, true, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system.IsLockdownEnabled = c.lockdownOn;
        system.IsDriverEnabled = c.driver;
        if (c.userIsSystem) {
            // Given directly, the SYSTEM row is used as passed, not as stored.
            E::SettingsEntity given = system;
            // The stored row now says the opposite of `given`. The expected flag of 1 can then
            // come only from the row passed in, since the stored one would give 0.
            system.IsDriverEnabled = !c.driver;
            store(system);
            state = snapshot(given, 0);
        } else {
            store(system);
            state = snapshot(user, -1);
        }
        EXPECT_EQ(state.driverEnabled, c.driverFlag);
        EXPECT_EQ(state.appliedLockdownMode, c.mode);
        // The count is passed through unchanged, including 0 and -1.
        EXPECT_EQ(state.committedPolicies, c.userIsSystem ? 0 : -1);
    }
}

}  // namespace
