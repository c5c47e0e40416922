// The installed service killed with SIGKILL in the middle of a storm of starts, half of them
// denied, and restarted by its supervisor, against the scripted management server on
// 127.0.0.1. The starts before the kill are of one pair of programs, those after it of another,
// so the server's entries tell the two processes apart: every event the restarted service logs
// reaches the server exactly once, and the killed one loses at most the events it had queued
// since its last commit.
#include "e2e/Service/KeelholdWorld.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/Stores.h"
#include "e2e/RoadWorld.h"
#include "vlserver/ManagementServer.h"
#include "vlserver/MimeParts.h"

using namespace VL::Test::Service;
namespace Road = VL::Test::Road;
namespace Ent = VL::DBAdapter::Entities;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const std::string CoreStarts = "***** AGENT'S CORE IS STARTING";
const std::string ReportDone = "Report to server. result = 1";

int count(const std::string& text, const std::string& what, std::size_t from = 0)
{
    int n = 0;
    for (auto at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The SYSTEM user (root's starts are its) registered with the scripted server: reports every
// two seconds, no poll or inventory due, the denied and allowed contents on its lists.
void writeConnectedPolicy(const fs::path& install, const std::string& apiBase, const std::vector<Road::HashRule>& rules)
{
    VL::Store::StoreLock lock;
    VL::Store::MainStore store(&::Logger::instance(), &lock, (install / "vl_data" / "VlAgentMain.db").wstring());
    ASSERT_TRUE(store.initialize());
    {
        VL::Store::MainStoreWriter w(store);
        auto row = Road::systemUser(false);
        const std::int64_t now = std::time(nullptr);
        row.IsDriverEnabled = false;
        row.ClientState = Road::En::ClientState::Connected;
        row.ServerHost = VL::Platform::Text::fromUtf8(apiBase);
        row.PrimaryServerEndpointURI = row.ServerHost;
        row.ServerUUID = L"server-uuid";
        row.MachineName = L"HOST";
        row.PollingIntervalSeconds = 3600;
        row.OnlineValidationIntervalSeconds = 3600;
        row.MinimumReportingIntervalSeconds = 2;
        row.EventsAggregationStart = now - 60;
        row.LastServerConnection = now;
        row.LastInventoryScan = now - 10;
        row.LastInventoryReport = now;
        Road::addUserPolicy(w, row, rules);
        ASSERT_TRUE(w.commit());
    }
    store.terminate();
}

// The programs' contents in the inventory, as a scan of the watched folder leaves them: a start
// of them asks the server nothing.
void writeInventory(const fs::path& install, const std::vector<std::wstring>& hashes)
{
    VL::Store::StoreLock lock;
    VL::Store::ScanStore store(&::Logger::instance(), &lock, (install / "vl_data" / "Siftwell.db").wstring());
    ASSERT_TRUE(store.initialize());
    {
        VL::Store::ScanStoreWriter w(store);
        for (const auto& hash : hashes) {
            auto row = std::make_unique<Ent::InventoryEntity>();
            row->Hash = hash;
            row->FileSize = 10;
            ASSERT_FALSE(w.addOrUpdateEntity(row).empty());
        }
        ASSERT_TRUE(w.commit());
    }
    store.terminate();
}

// The events the server accepted, summed per file hash (upper case).
std::map<std::string, long> reportedPerHash(const VL::TestServer::ManagementServer& server)
{
    std::map<std::string, long> sums;
    for (const auto& request : server.requests()) {
        if (request.resource != "reports" || request.status != 204) continue;
        for (const auto& part : VL::TestServer::mimeLeafParts(request.request.body)) {
            if (VL::TestServer::mimeMediaType(part.header("Content-Type")) != "application/x-vlmx-report-entry") continue;
            sums[upper(part.header("File-Hash"))] += std::atol(part.header("Number-Of-Events").c_str());
        }
    }
    return sums;
}

// The decisions on the program `name` in the log text (`action` empty: every action) logged at
// or after `from` (seconds since midnight UTC, the log's clock).
int loggedEvents(const std::string& text, const std::string& name, const std::string& action, double from = 0)
{
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Action=\"" + action) == std::string::npos || line.find("\\" + name + "\"") == std::string::npos)
            continue;
        // "[2026-Dec-16 20:50:41.414215]..."
        int h = 0, m = 0;
        double sec = 0;
        if (from > 0 && (line.size() < 28 || std::sscanf(line.c_str() + 13, "%d:%d:%lf", &h, &m, &sec) != 3 ||
                         h * 3600 + m * 60 + sec < from))
            continue;
        ++n;
    }
    return n;
}

// Now as seconds since midnight UTC.
double secondsOfDay()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::fmod(std::chrono::duration<double>(now).count(), 86400.0);
}

bool processGone(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return true;
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
    return true;
}

// One start: true when the driver refused it.
bool refused(const fs::path& program)
{
    Road::Program start({program.string()});
    const bool denied = start.execError() == EPERM;
    start.waitEnd(5s);
    return denied;
}

}  // namespace

TEST_F(KeelholdWorld, ARestartUnderAStormReportsEverySurvivingEventOnce)
{
    const fs::path w = world->watched;
    const std::wstring hashDeniedA = Road::uniqueProgram("/bin/true", w / "deniedA", "denied-a");
    const std::wstring hashDeniedB = Road::uniqueProgram("/bin/true", w / "deniedB", "denied-b");
    const std::wstring hashAllowedA = Road::uniqueProgram("/bin/true", w / "allowedA", "allowed-a");
    const std::wstring hashAllowedB = Road::uniqueProgram("/bin/true", w / "allowedB", "allowed-b");
    using En = Road::En::PolicyRuleType;
    const auto undefined = Road::En::ExtendedTrust::Undefined;
    VL::TestServer::ManagementServer server;
    std::filesystem::create_directories(install / "vl_data");
    writeConnectedPolicy(install, server.apiBase(),
                         {{L"deny-a", En::DenyExecution, undefined, hashDeniedA},
                          {L"deny-b", En::DenyExecution, undefined, hashDeniedB},
                          {L"allow-a", En::AllowExecution, undefined, hashAllowedA},
                          {L"allow-b", En::AllowExecution, undefined, hashAllowedB}});
    writeInventory(install, {hashDeniedA, hashDeniedB, hashAllowedA, hashAllowedB});
    ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"ServerHost",
                                Reg::Value::string(VL::Platform::Text::fromUtf8(server.baseUrl()))));

    std::string out;
    ASSERT_EQ(setup({"--mode", "SVC", "--c", program.string()}, &out), 0) << out;
    ASSERT_EQ(setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(waitForState(Svc::State::Running));
    ASSERT_TRUE(eventually([&] { return refused(w / "deniedA"); }, 60s)) << log();

    // Starts from several threads at once, an allowed and a denied one in turn, of the
    // programs `phase` names; the denials counted.
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0};
    std::atomic<int> denials[2] = {0, 0};
    std::vector<std::thread> starters;
    for (int i = 0; i < 6; ++i) {
        starters.emplace_back([&] {
            while (!stop.load()) {
                const int p = phase.load();
                const char* names[2][2] = {{"allowedA", "deniedA"}, {"allowedB", "deniedB"}};
                refused(w / names[p][0]);
                if (refused(w / names[p][1])) ++denials[p];
            }
        });
    }
    const auto endStorm = [&] {
        stop = true;
        for (auto& t : starters) t.join();
    };

    // The kill comes between two reports (two seconds apart), so that none is in flight, and
    // not right after the Scheduler's own flush at the end of its tick.
    const int reportsBefore = count(log(), ReportDone);
    const bool stormed = eventually([&] { return denials[0] >= 60 && count(log(), ReportDone) > reportsBefore + 1; }, 40s);
    std::this_thread::sleep_for(700ms);
    const pid_t first = status().processId;
    const bool killed = stormed && first > 0 && ::kill(first, SIGKILL) == 0;
    const double killedAt = secondsOfDay();
    if (!killed) endStorm();
    ASSERT_TRUE(stormed) << denials[0].load() << " denials";
    ASSERT_TRUE(killed) << "pid " << first;
    phase = 1;
    const bool gone = eventually([&] { return processGone(first); }, 10s);

    // The storm goes on with other contents while the supervisor starts the service again,
    // until the new process has denied starts from its first moments on.
    const bool restarted = gone && eventually([&] { return count(log(), CoreStarts) >= 2; }, 30s);
    const std::size_t newStart = restarted ? log().rfind(CoreStarts) : std::string::npos;
    eventually([&] { return denials[1] >= 60; }, 30s);
    endStorm();
    ASSERT_TRUE(gone);
    ASSERT_TRUE(restarted) << "the killed service was not started again";
    ASSERT_GE(denials[1].load(), 30);

    // The new process reports what it has logged; the report windows are two seconds long.
    const std::string hashA = upper(VL::Platform::Text::toUtf8(hashDeniedA));
    const std::string hashB = upper(VL::Platform::Text::toUtf8(hashDeniedB));
    int loggedB = 0;
    EXPECT_TRUE(eventually([&] {
        loggedB = loggedEvents(log().substr(newStart), "deniedB", "");
        return reportedPerHash(server)[hashB] >= loggedB;
    }, 30s));
    std::this_thread::sleep_for(3s);  // one more report: nothing sent twice
    const std::string text = log();
    loggedB = loggedEvents(text.substr(newStart), "deniedB", "");
    auto reported = reportedPerHash(server);
    EXPECT_EQ(reported[hashB], loggedB) << "every event of the restarted service, once";
    EXPECT_GE(loggedEvents(text.substr(newStart), "deniedB", "Denied-Access"), denials[1].load());

    // The killed process loses at most what it queued after its last commit of events: the
    // events logged after the last move began (it drains the queue, so whatever was queued
    // before it began is in it; a move takes well under a quarter of a second).
    const std::string killedText = text.substr(0, newStart);
    const int loggedA = loggedEvents(text, "deniedA", "");
    const std::size_t lastCommit = killedText.rfind("events flushed to DB.");
    ASSERT_NE(lastCommit, std::string::npos);
    const std::size_t lineStart = killedText.rfind('\n', lastCommit) + 1;
    int h = 0, m = 0;
    double sec = 0;
    ASSERT_EQ(3, std::sscanf(killedText.c_str() + lineStart + 13, "%d:%d:%lf", &h, &m, &sec));
    const double committedAt = h * 3600 + m * 60 + sec;
    const int uncommitted = loggedEvents(killedText, "deniedA", "", committedAt - 0.25);
    const long lostA = loggedA - reported[hashA];
    std::cout << "killed: " << loggedEvents(killedText, "deniedA", "") << " events logged, " << reported[hashA]
              << " reported, " << lostA << " lost, " << uncommitted << " logged after its last commit began, "
              << killedAt - committedAt << " s from its last commit to the kill; restarted: "
              << loggedB << " logged, " << reported[hashB] << " reported\n";
    // Fewer reported than logged is not asserted: on a loaded machine the kill can land while a
    // report is in flight, which the server took and the restarted service sends once more (the
    // agent cannot know it arrived), and the killed process's last log lines may not be written.
    EXPECT_LE(lostA, uncommitted);
}
