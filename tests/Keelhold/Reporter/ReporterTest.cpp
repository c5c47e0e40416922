#include "Keelhold/Reporter/Reporter.h"

#include "Keelhold/Transfer/ProxySelector.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "vlserver/MimeParts.h"
#include "vlserver/ScriptedServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

using VL::Reporter::Reporter;
using VL::Test::LogCapture;
namespace E = VL::DBAdapter::Entities;

namespace {

constexpr std::int64_t kNow = 5000;

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ReporterTest : public VL::Test::StoreFixture {
protected:
    void SetUp() override
    {
        VL::Platform::Clock::setCurrent(VL::Platform::FixedClock::atSeconds(kNow));
        main = makeStore<VL::Store::MainStore>("main.db");
        monitor = makeStore<VL::Store::MonitorStore>("monitor.db");
        VL::Store::MainStore::setDefaultStore(main.get());
        VL::Store::MonitorStore::setDefaultStore(monitor.get());
        E::SettingsEntity row;
        row.UserUUID = L"user-uuid";
        row.UserSID = L"S-1-22-1-1000";
        row.UserName = L"ann";
        row.MachineUUID = L"machine-uuid";
        row.ServerHost = toWide(server.baseUrl()) + L"/vlserver/level-0/mime-api/";
        addRow(row);
        row.UserUUID = L"offline";
        row.UserSID = L"S-1-22-1-1001";
        row.ServerHost = L"http://127.0.0.1:9/vlserver/level-0/mime-api/";  // nothing listens there
        addRow(row);
        row.UserUUID = L"no-machine";
        row.UserSID = L"S-1-22-1-1002";
        row.MachineUUID.clear();
        addRow(row);
    }
    void TearDown() override
    {
        VL::Transfer::setActiveProxySelector(nullptr);
        VL::Platform::Clock::setCurrent(nullptr);
    }
    void addRow(const E::SettingsEntity& row)
    {
        VL::Store::MainStoreWriter w(*main);
        auto copy = std::make_unique<E::SettingsEntity>(row);
        ASSERT_GT(w.addOrUpdateEntity(copy), 0);
        ASSERT_TRUE(w.commit());
    }
    // One stored row; equal keys (window, policy, state...) share a report part.
    void addEvent(const std::wstring& user, const std::wstring& hash, std::int64_t windowEnd = 2000,
                  const std::wstring& policy = L"policy")
    {
        E::EventsEntity e = VL::Test::fullEvent();
        e.UserUUID = user;
        e.FileHash = hash;
        e.PolicyUUID = policy;
        e.ReportWindowEnd = windowEnd;
        VL::Store::MonitorStoreWriter w(*monitor);
        ASSERT_TRUE(w.newEvent(e));
        ASSERT_TRUE(w.commit());
    }
    std::vector<std::wstring> hashesOf(const std::wstring& user)
    {
        VL::Store::MonitorStoreReader reader(*monitor, false);
        std::vector<std::wstring> hashes;
        for (const auto& row : reader.select<E::EventsEntity>()) {
            if (row->UserUUID == user) hashes.push_back(row->FileHash);
        }
        return hashes;
    }
    std::shared_ptr<E::SettingsEntity> settings(const std::wstring& user)
    {
        VL::Store::MainStoreReader reader(*main, false);
        return reader.selectSettingsEntityByUUIDOrSID(user);
    }
    bool report(const std::wstring& user)
    {
        VL::Store::MainStoreReader mainReader(*main, false);
        VL::Store::MonitorStoreReader monitorReader(*monitor, false);
        return Reporter::reportEvents(mainReader, monitorReader, user);
    }
    // Runs raw SQL on the monitor file from a connection of its own (the server's thread uses
    // it to change the store while the report is under way).
    void rawMonitorSql(const std::string& sql)
    {
        VL::DBAdapter::MonitorDBAdapter db(&Logger::instance());
        ASSERT_EQ(VL::Enums::DBCode::OK, db.initialize(VL::Test::widePath(dir / "monitor.db")));
        ASSERT_EQ(SQLITE_OK, VL::Test::rawExec(db.handle(), sql.c_str()));
    }

    VL::TestServer::ScriptedServer server;
    std::unique_ptr<VL::Store::MainStore> main;
    std::unique_ptr<VL::Store::MonitorStore> monitor;
};

}  // namespace

TEST_F(ReporterTest, NothingIsSentWithoutIdentityRowEventsOrAddress)
{
    addEvent(L"no-machine", L"AAAA");
    addEvent(L"user-uuid", L"OPEN", kNow + 100);  // window still open: not reportable yet
    const struct {
        const char* name;
        std::wstring user;
        bool result;
    } cases[] = {
        {"empty identity", L"", false},
        {"no Settings row", L"stranger", false},
        {"only an open window", L"user-uuid", true},
        {"no machine UUID", L"no-machine", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, report(c.user));
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(std::vector<std::wstring>{L"AAAA"}, hashesOf(L"no-machine"));
    EXPECT_EQ(-1, settings(L"user-uuid")->LastEventReport);
}

TEST_F(ReporterTest, AcceptedReportDeletesExactlyTheReportedRows)
{
    addEvent(L"user-uuid", L"AAAA");
    addEvent(L"user-uuid", L"BBBB");                   // same key as AAAA: one part
    addEvent(L"user-uuid", L"CCCC", 2000, L"other");   // another policy: a part of its own
    addEvent(L"user-uuid", L"OPEN", kNow + 100);       // below an ended row's id: still sent
    addEvent(L"user-uuid", L"DDDD", 2500);
    addEvent(L"offline", L"KEEP");                     // another user's row stays
    addEvent(L"user-uuid", L"LATE", kNow + 100);       // after the last ended row: next report
    server.enqueue({.status = 204, .headers = {{"X-VELMX-Server-UUID", "server-uuid"}}});
    LogCapture log;
    ASSERT_TRUE(report(L"user-uuid"));

    const auto requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("/vlserver/level-0/mime-api/machine-uuid/user-uuid/reports?active=false", requests[0].target);
    const std::string& body = requests[0].body;
    // Keys by window end: 2000/other, 2000/policy, 2500, then the open one.
    EXPECT_EQ(4u, count(body, "multipart/x-vlmx-report"));
    EXPECT_EQ(5u, count(body, "application/x-vlmx-report-entry"));
    for (const char* hash : {"AAAA", "BBBB", "CCCC", "DDDD", "OPEN"}) {
        EXPECT_NE(std::string::npos, body.find(hash)) << hash;
    }
    EXPECT_EQ(std::string::npos, body.find("LATE"));
    EXPECT_EQ(std::string::npos, body.find("KEEP"));

    EXPECT_EQ(std::vector<std::wstring>{L"LATE"}, hashesOf(L"user-uuid"));
    EXPECT_EQ(std::vector<std::wstring>{L"KEEP"}, hashesOf(L"offline"));
    const auto row = settings(L"user-uuid");
    EXPECT_GT(row->LastEventReport, 0);
    EXPECT_NE(-1, row->LastServerConnection);
    EXPECT_TRUE(log.has(L"Trying to report events for user \"ann\" to url \"http://127.0.0.1:", L"INFO"));
    EXPECT_TRUE(log.has(L"Successfully deleted the reported events for user 'user-uuid'. Deleted entities = 5.",
                        L"DEBUG"));
}

TEST_F(ReporterTest, AServerErrorKeepsEveryEventAndRecordsTheFailure)
{
    addEvent(L"user-uuid", L"AAAA");
    addEvent(L"user-uuid", L"BBBB", 2500);
    server.enqueue({.status = 500, .headers = {{"X-Cause-Message", "database down"}}});
    LogCapture log;
    EXPECT_FALSE(report(L"user-uuid"));
    EXPECT_EQ(1u, server.requests().size());
    EXPECT_EQ((std::vector<std::wstring>{L"AAAA", L"BBBB"}), hashesOf(L"user-uuid"));
    const auto row = settings(L"user-uuid");
    EXPECT_EQ(-1, row->LastEventReport);
    EXPECT_EQ(kNow, row->LastConnectionFailure);
    EXPECT_TRUE(log.has(L"We were expecting response code 204, but we got 500."));
    EXPECT_TRUE(log.has(L"Info from the server about the error> X-Cause-Message: database down", L"WARN"));
}

// A report keeps its rows' pages in the monitor writer's larger cache until they are deleted,
// and deletes them without the library's secure deletion; whatever the answer, the writer has
// its own settings back afterwards (or it would hold the pages of every report from then on,
// and every later deletion of other rows would leave their pages as they were).
TEST_F(ReporterTest, TheMonitorWriterHasItsOwnSettingsBackAfterEveryReport)
{
    struct Settings {
        std::int64_t cache = 0;
        bool secureDelete = false;
        bool operator==(const Settings&) const = default;
    };
    const auto writerSettings = [&] {
        VL::Store::MonitorStoreWriter w(*monitor);
        Settings s;
        EXPECT_TRUE(w.store().writerCacheSetting(s.cache));
        EXPECT_TRUE(w.store().writerSecureDelete(s.secureDelete));
        return s;
    };
    const Settings own = writerSettings();
    const VL::TestServer::Answer answers[] = {{.status = 204}, {.status = 500}, {.drop = true}};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.status);
        addEvent(L"user-uuid", L"AAAA");
        server.enqueue(answer);
        report(L"user-uuid");
        EXPECT_TRUE(own == writerSettings());
    }
    EXPECT_EQ(3u, server.requests().size());
}

TEST_F(ReporterTest, ARefusedConnectionAsksForAProxySearchAndChangesNothing)
{
    VL::Transfer::ProxySelector idle;  // no thread: a granted search stays pending
    VL::Transfer::setActiveProxySelector(&idle);
    addEvent(L"offline", L"AAAA");
    const auto before = settings(L"offline");
    EXPECT_FALSE(report(L"offline"));
    EXPECT_TRUE(idle.searchPending());
    EXPECT_EQ(std::vector<std::wstring>{L"AAAA"}, hashesOf(L"offline"));
    const auto after = settings(L"offline");
    EXPECT_EQ(before->LastConnectionFailure, after->LastConnectionFailure);
    EXPECT_EQ(before->ClientState, after->ClientState);
    EXPECT_EQ(-1, after->LastEventReport);
}

// The entries of every report so far: hash and count, in order.
std::vector<std::pair<std::string, std::string>> reportedEntries(const VL::TestServer::ScriptedServer& server)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& request : server.requests()) {
        for (const auto& part : VL::TestServer::mimeLeafParts(request.body)) {
            if (VL::TestServer::mimeMediaType(part.header("Content-Type")) != "application/x-vlmx-report-entry") continue;
            entries.emplace_back(part.header("File-Hash"), part.header("Number-Of-Events"));
        }
    }
    return entries;
}

// A deletion that fails after the server accepted the report rolls back; the rows stay, and
// the settings are not touched.
TEST_F(ReporterTest, AFailedDeletionKeepsTheRowsAndTheSettings)
{
    addEvent(L"user-uuid", L"AAAA");
    addEvent(L"user-uuid", L"BBBB");
    server.setHandler([&](const VL::TestServer::RecordedRequest&) {
        rawMonitorSql("CREATE TRIGGER nodelete BEFORE DELETE ON Events BEGIN SELECT RAISE(ABORT, 'no'); END;");
        return VL::TestServer::Answer{.status = 204};
    });
    LogCapture log;
    EXPECT_FALSE(report(L"user-uuid"));
    EXPECT_EQ((std::vector<std::wstring>{L"AAAA", L"BBBB"}), hashesOf(L"user-uuid"));
    EXPECT_EQ(-1, settings(L"user-uuid")->LastEventReport);
    EXPECT_EQ(-1, settings(L"user-uuid")->LastServerConnection);
    EXPECT_TRUE(log.has(L"Couldn't delete already reported events for user 'user-uuid'. Events for report = 2; "
                        L"Tried to delete = -1.",
                        L"ERROR"));
}

// Only the reported rows are deleted: a row that moves to the user while the server answers
// stays for the next report, also one whose EventID lies between the reported ones.
TEST_F(ReporterTest, ARowThatArrivesDuringTheExchangeIsNotDeleted)
{
    addEvent(L"offline", L"MOVED");
    addEvent(L"user-uuid", L"AAAA");
    addEvent(L"offline", L"BETWEEN");
    addEvent(L"user-uuid", L"BBBB");
    server.setHandler([&](const VL::TestServer::RecordedRequest&) {
        VL::Store::MonitorStoreWriter w(*monitor);
        for (const auto& row : w.uncommittedReader().select<E::EventsEntity>()) {
            if (row->UserUUID != L"offline") continue;
            auto moved = std::make_unique<E::EventsEntity>(*row);
            moved->UserUUID = L"user-uuid";
            EXPECT_GT(w.addOrUpdateEntity(moved), 0);
        }
        EXPECT_TRUE(w.commit());
        return VL::TestServer::Answer{.status = 204};
    });
    LogCapture log;
    EXPECT_TRUE(report(L"user-uuid"));
    EXPECT_EQ((std::vector<std::wstring>{L"MOVED", L"BETWEEN"}), hashesOf(L"user-uuid"));
    EXPECT_TRUE(log.has(L"Successfully deleted the reported events for user 'user-uuid'. Deleted entities = 2.", L"DEBUG"));
}

// The server counts what it accepted: rows whose deletion failed are taken out before the next
// report is read and are never sent again, and events counted into such a row meanwhile go out
// with the next report, as many as there were.
TEST_F(ReporterTest, AnAcceptedReportIsNeverSentTwiceAndLaterEventsInItsRowsAreKept)
{
    addEvent(L"user-uuid", L"AAAA");
    addEvent(L"user-uuid", L"BBBB");
    bool first = true;
    server.setHandler([&](const VL::TestServer::RecordedRequest&) {
        if (std::exchange(first, false)) {
            rawMonitorSql("CREATE TRIGGER nodelete BEFORE DELETE ON Events BEGIN SELECT RAISE(ABORT, 'no'); END;");
        }
        return VL::TestServer::Answer{.status = 204};
    });
    LogCapture log;
    EXPECT_FALSE(report(L"user-uuid"));
    // Still undeletable: nothing is read or sent.
    EXPECT_FALSE(report(L"user-uuid"));
    EXPECT_EQ(1u, server.requests().size());
    EXPECT_EQ(2u, log.count(L"Couldn't delete already reported events for user 'user-uuid'.", L"ERROR"));

    addEvent(L"user-uuid", L"AAAA");  // a row of its own: the reported one is locked
    addEvent(L"user-uuid", L"CCCC");
    rawMonitorSql("DROP TRIGGER nodelete;");
    EXPECT_TRUE(report(L"user-uuid"));
    ASSERT_EQ(2u, server.requests().size());
    auto entries = reportedEntries(server);
    std::sort(entries.begin(), entries.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"AAAA", "1"}, {"AAAA", "1"}, {"BBBB", "1"}, {"CCCC", "1"}};
    EXPECT_EQ(expected, entries);
    EXPECT_TRUE(hashesOf(L"user-uuid").empty());
    EXPECT_GT(settings(L"user-uuid")->LastEventReport, 0);
}

// A report that went out but whose answer the agent never read (a process killed while the
// server answered; the server has counted it): its rows stay and go out again. Like events of the
// same window that come later (the restarted process's first ones) must not be counted into
// those rows, or the resent row carries them under the time and identity of one the server has
// already counted. They get rows of their own, and the resent row is what it was.
TEST_F(ReporterTest, ARowThatWentOutIsSentAgainAsItWasAndLaterEventsGetRowsOfTheirOwn)
{
    const auto store = [&](std::int64_t first) {
        E::EventsEntity e = VL::Test::fullEvent();
        e.UserUUID = L"user-uuid";
        e.FileHash = L"AAAA";
        e.TimeOfFirstEvent = e.TimeOfLastEvent = first;
        VL::Store::MonitorStoreWriter w(*monitor);
        ASSERT_TRUE(w.newEvent(e));
        ASSERT_TRUE(w.commit());
    };
    store(1100);
    store(1150);  // counted into the first row: one row of 2
    server.enqueue(VL::TestServer::Answer{.drop = true});
    EXPECT_FALSE(report(L"user-uuid"));
    ASSERT_EQ(1u, server.requests().size());

    store(1300);  // the same window, after the row went out
    server.enqueue(VL::TestServer::Answer{.status = 204});
    EXPECT_TRUE(report(L"user-uuid"));
    const auto requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    const auto entries = [](const VL::TestServer::RecordedRequest& request) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& part : VL::TestServer::mimeLeafParts(request.body)) {
            if (VL::TestServer::mimeMediaType(part.header("Content-Type")) != "application/x-vlmx-report-entry") continue;
            out.emplace_back(part.header("Time-Of-First-Event"), part.header("Number-Of-Events"));
        }
        return out;
    };
    const auto first = entries(requests[0]);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ("2", first[0].second);
    const auto again = entries(requests[1]);
    ASSERT_EQ(2u, again.size()) << "the later event was counted into the row that had gone out";
    EXPECT_EQ(first[0], again[0]) << "the row went out again as it was";
    EXPECT_EQ("1", again[1].second);
    EXPECT_NE(first[0].first, again[1].first);
    EXPECT_TRUE(hashesOf(L"user-uuid").empty());
}
