// The event report of one user with many aggregated events, end to end on real stores: the
// user's rows read from the monitor store, written as the MIME report, gzip-compressed and
// posted chunked to a scripted server on 127.0.0.1 answering 204, the reported rows deleted in
// one committed write and the Settings row updated. The time and the cost per event of the whole
// report (what it holds the Scheduler thread) and its size, and in the same run the anchors that
// split the cost:
//  - store: the plain select of the same rows (a reader, default page cache), and the plain
//    deletion with its commit;
//  - writer: the same rows written as the MIME body into memory (with the debug copy);
//  - gzip: the very same body compressed in memory in one call, as the upload compresses it;
//  - transfer: the very same body posted to the scripted server (which de-chunks, gunzips and
//    keeps it), and to a sink that discards it unread (the client's own transfer cost).
// Every run checks its result: report accepted, every reported row gone, the other user's row
// kept, the server got one request whose body parses as a message holding every entry in the
// expected parts, LastEventReport set.
//
// With --stalled, one more report of the same rows goes to a server that takes the request and
// never answers: how long such an exchange holds the Scheduler thread (its time-out).
//
//   scheduler_report_bench [--events N] [--windows W] [--runs R] [--stalled]
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "BenchRun.h"
#include "support/PrivateStores.h"
#include "DiscardSink.h"
#include "Keelhold/MIME/CMimeEnvironment.h"
#include "Keelhold/MIME/CMimeMessage.h"
#include "Keelhold/MIME/MimeWriter.h"
#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/Reporter/Reporter.h"
#include "Keelhold/Transfer/Transfer.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "vlserver/ScriptedServer.h"

namespace {

namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using VL::Bench::check;
using VL::Bench::median;
using VL::Bench::secondsOf;

const std::wstring kUser = L"report-user";
const std::wstring kOther = L"other-user";
const std::string kEntryType = "application/x-vlmx-report-entry";
const std::string kPartType = "multipart/x-vlmx-report;";

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::wstring hashOf(int i)
{
    wchar_t buffer[48];
    std::swprintf(buffer, 48, L"%08X%016llX%016llX", static_cast<unsigned>(i) * 2654435761u,
                  static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull,
                  static_cast<unsigned long long>(i) + 0x0123456789ABCDEFull);
    return buffer;
}

// The body compressed as the upload compresses it (fastest level, gzip wrapper), in one call.
std::size_t gzipSize(const std::string& body)
{
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    std::string out(deflateBound(&z, body.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t size = z.total_out;
    deflateEnd(&z);
    return rc == Z_STREAM_END ? size : 0;
}

// Entry parts of the message the body parses as, over its report parts; -1 when it does not
// parse as one whole message.
long parsedEntries(const std::string& body, std::size_t& reports)
{
    CMimeMessage message;
    if (message.load(body.data(), body.size()) != static_cast<std::int64_t>(body.size())) return -1;
    long entries = 0;
    reports = 0;
    for (const auto& part : message.getParts()) {
        const std::string* type = part->getContentType();
        if (type == nullptr || type->rfind("multipart/x-vlmx-report;", 0) != 0) continue;
        ++reports;
        for (const auto& entry : part->getParts()) {
            const std::string* entryType = entry->getContentType();
            if (entryType != nullptr && *entryType == kEntryType) ++entries;
        }
    }
    return entries;
}

struct Figures {
    std::vector<double> fill, report, select, write, gzip, postScripted, postDiscard, deletion;
    std::size_t bodyBytes = 0, wireBytes = 0;
};

class ReportBench {
public:
    ReportBench(int events, int windows) : _events(events), _windows(windows)
    {
        // The debug copy of every upload is written as in the service.
        const std::wstring agentKey = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey;
        check(VL::Platform::Registry::writeValue(agentKey, L"Application Path",
                                                 VL::Platform::Registry::Value::string(
                                                     fromUtf8(_stores.path().string()))),
              "application path registered");
        VL::Store::MainStore::setDefaultStore(_main);
        VL::Store::MonitorStore::setDefaultStore(_monitor);
        addUser(kUser, L"S-1-5-21-1-2-3-1001");
        addUser(kOther, L"S-1-5-21-1-2-3-1002");
    }

    void run(Figures& figures)
    {
        // A fresh server each run, so recorded bodies do not pile up.
        _server = std::make_unique<VL::TestServer::ScriptedServer>();
        _server->setHandler([](const VL::TestServer::RecordedRequest&) {
            return VL::TestServer::Answer{.status = 204, .headers = {{"X-VELMX-Server-UUID", "bench-server"}}};
        });
        pointUsersAt(_server->baseUrl());
        // Anchors first, on a full store; the deletion anchor empties it again.
        figures.fill.push_back(secondsOf([&] { fill(); }));
        std::vector<std::shared_ptr<E::EventsEntity>> rows;
        figures.select.push_back(secondsOf([&] {
            VL::Store::MonitorStoreReader reader(*_monitor, false);
            rows = reader.selectOlder(kUser, nowSeconds());
        }));
        check(rows.size() == static_cast<std::size_t>(_events), "every row selected");
        std::string body;
        std::int64_t largest = 0;
        figures.write.push_back(secondsOf([&] { body = writeReport(rows, largest); }));
        check(occurrences(body, kEntryType) == static_cast<std::size_t>(_events), "every row written");
        std::size_t gzipped = 0;
        figures.gzip.push_back(secondsOf([&] { gzipped = gzipSize(body); }));
        check(gzipped > 0, "body gzipped");
        figures.postScripted.push_back(post(_server->baseUrl(), body));
        figures.postDiscard.push_back(post(_sink.baseUrl(), body));
        figures.deletion.push_back(secondsOf([&] {
            VL::Store::MonitorStoreWriter writer(*_monitor);
            check(writer.deleteOlder(kUser, largest) == _events, "every reported row deleted");
            check(writer.commit(), "deletion committed");
        }));
        rows.clear();

        // The report itself.
        fill();
        const std::size_t before = _server->requests().size();
        bool accepted = false;
        figures.report.push_back(secondsOf([&] {
            VL::Store::MainStoreReader main(*_main, false);
            VL::Store::MonitorStoreReader monitor(*_monitor, false);
            accepted = VL::Reporter::Reporter::reportEvents(main, monitor, kUser);
        }));
        check(accepted, "report accepted");
        const auto requests = _server->requests();
        if (!check(requests.size() == before + 1, "one request per report")) return;
        const auto& request = requests.back();
        check(request.method == "POST" && request.chunked, "chunked POST");
        check(request.header("Content-Encoding") == "gzip", "gzip upload");
        check(occurrences(request.body, kEntryType) == static_cast<std::size_t>(_events),
              "server got every entry");
        check(occurrences(request.body, kPartType) == static_cast<std::size_t>(_windows),
              "one report part per window");
        check(request.body.size() == body.size(), "server got the body the writer builds");
        std::size_t reports = 0;
        check(parsedEntries(request.body, reports) == _events, "server's body parses and holds every entry");
        check(reports == static_cast<std::size_t>(_windows), "server's body holds every report part");
        figures.bodyBytes = request.body.size();
        figures.wireBytes = request.rawBody.size();
        {
            VL::Store::MonitorStoreReader reader(*_monitor, false);
            std::size_t mine = 0, other = 0;
            for (const auto& row : reader.select<E::EventsEntity>()) {
                (row->UserUUID == kUser ? mine : other) += 1;
            }
            check(mine == 0, "reported rows gone");
            check(other == 1, "other user's row kept");
        }
        VL::Store::MainStoreReader main(*_main, false);
        const auto row = main.selectSettingsEntityByUUIDOrSID(kUser);
        check(row && row->LastEventReport > 0, "LastEventReport set");
    }

    // The queue's flush of `count` new events of the other user (each its own row) into a
    // store that holds the report's rows: what the flush before every report costs per event.
    double flushBeside(int count)
    {
        fill();
        VL::Reporter::EventsHandler queue(_monitor);
        E::EventsEntity e = baseEvent();
        e.UserUUID = kOther;
        e.ReportWindowStart = nowSeconds();
        e.ReportWindowEnd = e.ReportWindowStart + 600;
        e.TimeOfFirstEvent = e.ReportWindowStart;
        e.TimeOfLastEvent = e.TimeOfFirstEvent;
        e.NumberOfEvents = 1;
        e.FileLocation = L"C:\\flushed.exe";
        for (int i = 0; i < count; ++i) {
            e.FileHash = L"FLUSH" + std::to_wstring(i);
            queue.addEvent(std::make_unique<E::EventsEntity>(e));
        }
        bool drained = false;
        const double seconds = secondsOf([&] { drained = queue.moveToDB(0); });
        check(drained, "flush drained the queue");
        VL::Store::MonitorStoreReader reader(*_monitor, false);
        check(reader.select<E::EventsEntity>().size() == static_cast<std::size_t>(_events + 1 + count),
              "every flushed event stored");
        return seconds;
    }

    // A report to a server that never answers: false (nothing accepted), every row kept.
    double stalled()
    {
        VL::TestServer::ScriptedServer silent;
        silent.setHandler([](const VL::TestServer::RecordedRequest&) {
            return VL::TestServer::Answer{.silent = true};
        });
        pointUsersAt(silent.baseUrl());
        fill();
        bool accepted = true;
        const double seconds = secondsOf([&] {
            VL::Store::MainStoreReader main(*_main, false);
            VL::Store::MonitorStoreReader monitor(*_monitor, false);
            accepted = VL::Reporter::Reporter::reportEvents(main, monitor, kUser);
        });
        check(!accepted, "stalled report not accepted");
        check(silent.requests().size() == 1, "stalled report sent once");
        VL::Store::MonitorStoreReader reader(*_monitor, false);
        check(reader.select<E::EventsEntity>().size() == static_cast<std::size_t>(_events) + 1,
              "stalled report's rows kept");
        silent.stop();
        return seconds;
    }

private:
    static std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

    // The fields every row of the bench shares.
    static E::EventsEntity baseEvent()
    {
        E::EventsEntity e;
        e.UserUUID = kUser;
        e.PolicyUUID = L"5e7e7e7e-0000-4000-8000-000000000002";
        e.PolicyDescription = L"Default application control policy";
        e.ClientState = En::ClientState::Connected;
        e.AppliedLockdownMode = En::ClientLockdownMode::Enabled;
        e.UsingPreemptiveKernelModeAccessPrevention = true;
        e.TimeZoneOffsetMinutes = 60;
        e.TimeZoneDSTOffsetMinutes = 0;
        e.IPAddressList = {L"10.0.0.5", L"fe80::1"};
        e.ProcessOwner = L"WORKSTATION\\alice";
        e.ExecutionEnvironment = L"Desktop";
        e.AppliedRule = L"7a7a7a7a-0000-4000-8000-000000000001";
        e.AppliedRuleDescription = L"Deny unknown executables";
        e.AppliedAction = En::ClientEventAction::DeniedExecution;
        e.FileOwner = L"BUILTIN\\Administrators";
        e.Tags = {L"bench"};
        return e;
    }

    // N rows of the user over W ended report windows (each window its own report key), and one
    // row of another user that must stay.
    void fill()
    {
        VL::Store::MonitorStoreWriter writer(*_monitor);
        // As the queue's moves store rows: with their larger page cache.
        VL::Store::MonitorStoreWriter::PageCache cache(writer, VL::Reporter::EventsHandler::MoveCacheKiB);
        check(writer.deleteAll<E::EventsEntity>() >= 0, "events emptied");
        const std::int64_t end = nowSeconds() - 3600;
        E::EventsEntity e = baseEvent();
        const int perWindow = std::max(1, _events / _windows);
        for (int i = 0; i < _events; ++i) {
            const int window = std::min(i / perWindow, _windows - 1);
            e.EventID = 0;
            e.ReportWindowStart = end - 600 * (_windows - window);
            e.ReportWindowEnd = e.ReportWindowStart + 600;
            e.TimeOfFirstEvent = e.ReportWindowStart + i % 600;
            e.TimeOfLastEvent = e.TimeOfFirstEvent + 5;
            e.NumberOfEvents = 1 + i % 7;
            e.FileHash = hashOf(i);
            e.FileLocation = L"C:\\Users\\alice\\Downloads\\tool_" + std::to_wstring(i) + L".exe";
            e.ProcessCommandline = L"\"" + e.FileLocation + L"\" --run";
            e.FileCreated = 1468576801 + i;
            e.FileLastModified = 1468576801 + 2 * i;
            auto copy = std::make_unique<E::EventsEntity>(e);
            if (!check(writer.addOrUpdateEntity(copy) > 0, "event stored")) return;
        }
        e.EventID = 0;
        e.UserUUID = kOther;
        auto other = std::make_unique<E::EventsEntity>(e);
        check(writer.addOrUpdateEntity(other) > 0, "other user's event stored");
        check(writer.commit(), "events committed");
    }

    std::string writeReport(const std::vector<std::shared_ptr<E::EventsEntity>>& rows, std::int64_t& largest)
    {
        VL::MIME::MimeWriter writer;
        std::ostringstream out;
        check(writer.writeMessageHeader(), "report header written");
        check(writer.setMimeEventInfo(rows, largest), "report parts written");
        check(writer.finalize(&out, kUser, true), "report finalized");
        return out.str();
    }

    // The same body posted the way the report posts it.
    static double post(const std::string& base, const std::string& body)
    {
        VL::Transfer::TransferRequest request;
        request.requestBody << body;
        request.url = base + "/vlserver/level-0/mime-api/machine-uuid/report-user/reports?active=false";
        request.method = VL::Transfer::MethodPost;
        request.redirectLimit = 1;
        const double seconds = secondsOf([&] { VL::Transfer::Transfer().send(request); });
        check(request.responseCode == 204, "anchor post answered 204");
        return seconds;
    }

    void pointUsersAt(const std::string& base)
    {
        VL::Store::MainStoreWriter writer(*_main);
        for (const auto& uuid : {kUser, kOther}) {
            const auto row = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(uuid);
            if (!check(row != nullptr, "settings row found")) return;
            auto copy = E::makeSettingsEntityCopy(*row);
            copy->ServerHost = fromUtf8(base) + L"/vlserver/level-0/mime-api/";
            check(writer.addOrUpdateEntity(copy) > 0, "server address stored");
        }
        check(writer.commit(), "server address committed");
    }

    void addUser(const std::wstring& uuid, const std::wstring& sid)
    {
        VL::Store::MainStoreWriter writer(*_main);
        auto row = std::make_unique<E::SettingsEntity>();
        row->UserUUID = uuid;
        row->UserSID = sid;
        row->UserName = L"alice";
        row->UserDomain = L"WORKSTATION";
        row->MachineName = L"WORKSTATION";
        row->MachineUUID = L"machine-uuid";
        row->PolicyUUID = L"5e7e7e7e-0000-4000-8000-000000000002";
        row->ClientState = En::ClientState::Connected;
        check(writer.addOrUpdateEntity(row) > 0, "settings row stored");
        check(writer.commit(), "settings committed");
    }

    int _events;
    int _windows;
    VL::Test::PrivateStores _stores;
    VL::Store::MainStore* _main = _stores.main.get();
    VL::Store::MonitorStore* _monitor = _stores.monitor.get();
    std::unique_ptr<VL::TestServer::ScriptedServer> _server;
    VL::Bench::DiscardSink _sink;
};

void print(const char* name, double seconds, int events)
{
    std::printf("%-58s median %9.1f ms  %8.2f us/event  %11.0f events/s\n", name, seconds * 1e3,
                seconds * 1e6 / events, events / seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    int events = 100000;
    int windows = 100;
    int runs = 3;
    bool stall = false;
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--stalled") == 0) stall = true;
        else if (valued && std::strcmp(argv[i], "--events") == 0) events = std::max(1, std::atoi(argv[++i]));
        else if (valued && std::strcmp(argv[i], "--windows") == 0) windows = std::max(1, std::atoi(argv[++i]));
        else if (valued && std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
    }
    windows = std::min(windows, events);
    CMimeEnvironment::setDefaultCharset("UTF-8");
    configureMimeEnvironment();
    Figures f;
    double stalledSeconds = 0;
    double flushSeconds = 0;
    constexpr int kFlushed = 200;
    {
        ReportBench bench(events, windows);
        for (int run = 0; run < runs && VL::Bench::failures() == 0; ++run) bench.run(f);
        if (VL::Bench::failures() == 0) flushSeconds = bench.flushBeside(kFlushed);
        if (stall && VL::Bench::failures() == 0) stalledSeconds = bench.stalled();
    }
    std::printf("event report, %d aggregated events of one user in %d report parts, %d runs:\n", events, windows,
                runs);
    print("report: store -> MIME -> gzip POST (204) -> deletion", median(f.report), events);
    std::printf("  %.1fx the plain select, %.1fx the plain gzip\n", median(f.report) / median(f.select),
                median(f.report) / median(f.gzip));
    std::printf("  message %zu bytes, %zu bytes gzip on the wire (%.1f%%)\n", f.bodyBytes, f.wireBytes,
                f.bodyBytes ? 100.0 * static_cast<double>(f.wireBytes) / static_cast<double>(f.bodyBytes) : 0.0);
    print("  anchor store: select the reportable rows", median(f.select), events);
    print("  anchor writer: rows -> MIME body (with debug copy)", median(f.write), events);
    print("  anchor gzip: same body, one deflate in memory", median(f.gzip), events);
    print("  anchor transfer: same body, scripted server (decodes)", median(f.postScripted), events);
    print("  anchor transfer: same body, discarding sink", median(f.postDiscard), events);
    print("  anchor store: delete the reported rows and commit", median(f.deletion), events);
    print("  (setup: insert the rows in one write)", median(f.fill), events);
    print("flush of new events beside the report's rows (per flushed event)", flushSeconds, kFlushed);
    if (stall) std::printf("report to a server that never answers: %.1f s\n", stalledSeconds);
    if (VL::Bench::failures() != 0) {
        std::fprintf(stderr, "%d checks failed\n", VL::Bench::failures());
        return 1;
    }
    return 0;
}
