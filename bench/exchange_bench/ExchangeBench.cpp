// Server exchange throughput on real stores, each figure beside its anchor in the same run:
//  - inventory upload: a scan store of N files written by the MIME writer into a request body
//    with the client-information part, against the MIME library's own store() of the tree
//    loaded from the very bytes the upload wrote (target: at most 3 times the anchor). The
//    bytes are compared with the same message built as a tree from one set of selects per file
//    (the writer before it streamed), and the memory the upload takes is reported. The body is
//    compressed as it is written; that share is timed apart on the same bytes;
//  - policy: a policy answer of N rules and an N-line hash list stored by the Updater's own
//    policy write in one write of the main store, committed (target: at most 1 s for the
//    storing); the reader's share is measured alone in the same runs and taken off; the
//    writer's end after the commit (the write-ahead log moved into the file) is shown apart;
//  - the one-file query round trip over http and https against a scripted server on
//    127.0.0.1, beside a bare HEAD exchange on the same connection kind (the transport floor).
// Upload and anchor runs alternate; figures are medians of --runs runs; every run's result is
// checked (entry counts, bytes, rows stored, schema texts), so a wrong answer cannot pass as
// speed. Prints one "RESULT name=value" line per figure and exits 1 when a check fails, 2 when
// a check passed but a target was missed.
//
//   exchange_bench [--entries N] [--runs R] [--part all|upload|upload-memory|policy|query]
// upload-memory makes one upload and checks it piece by piece, so the process's peak memory is
// the upload's (with the scan store's filling), not the checks'.
// Runs in a private folder (VL_ROOT and VL_REGISTRY_DIR point into it).
#include <malloc.h>
#include <sys/resource.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Keelhold/MIME/CMimeBoundary.h"
#include "Keelhold/MIME/CMimeEnvironment.h"
#include "Keelhold/MIME/CMimeMessage.h"
#include "Keelhold/MIME/InventoryReference.h"
#include "Keelhold/MIME/MimeReader.h"
#include "Keelhold/MIME/MimeWriter.h"
#include "Keelhold/Transfer/Transfer.h"
#include "Keelhold/Updater/Updater.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/DBAdapter/DatabaseKey.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "VlAgentCommon/SystemInformation/SystemInformation.h"
#include "support/PrivateStores.h"
#include "support/RequestBodyBytes.h"
#include "support/TestCertificates.h"
#include "vlserver/PolicyReply.h"
#include "vlserver/ScriptedServer.h"

namespace {

namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using Clock = std::chrono::steady_clock;

const std::wstring kUser = L"bench-user";
constexpr double kUploadTargetRatio = 3.0;
constexpr double kPolicyTargetMs = 1000.0;

int g_failures = 0;
bool g_missedTarget = false;

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what);
        ++g_failures;
    }
}

void result(const char* name, double value)
{
    std::printf("RESULT %s=%.3f\n", name, value);
}

void result(const char* name, long long value)
{
    std::printf("RESULT %s=%lld\n", name, value);
}

void target(const char* name, bool met)
{
    std::printf("RESULT %s=%d\n", name, met ? 1 : 0);
    if (!met) g_missedTarget = true;
}

std::wstring hashOf(int i)
{
    wchar_t buffer[48];
    std::swprintf(buffer, 48, L"%08x%016llx%016llx", static_cast<unsigned>(i) * 2654435761u,
                  static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull,
                  static_cast<unsigned long long>(i) + 0x0123456789ABCDEFull);
    return buffer;
}

// A rule UUID spread like the server's random ones.
std::string uuidOf(int i)
{
    const unsigned long long v = static_cast<unsigned long long>(i + 1) * 0x9E3779B97F4A7C15ull;
    char text[40];
    std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-8%03llx-%012llx", v >> 32, (v >> 16) & 0xffff,
                  (v >> 4) & 0xfff, v & 0xfff, (v * 31) & 0xffffffffffffull);
    return text;
}

double secondsOf(const std::function<void()>& run)
{
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* name, const std::vector<double>& seconds, std::size_t bytes)
{
    const double s = median(seconds);
    std::printf("%-44s median %9.3f ms  %9.1f MB/s  (%zu bytes)\n", name, s * 1e3, static_cast<double>(bytes) / s / 1e6,
                bytes);
}

// "B1", "B2", ... in the order parts ask for one, so two writers give comparable bytes.
class CountedBoundaries {
public:
    CountedBoundaries() : _scope([this] { return "__=_Part_Boundary_" + std::to_string(++_count); }) {}

private:
    int _count = 0;
    CMimeBoundaryScope _scope;
};

// The process's resident set: now, and at its highest since the last reset. The reset first
// gives the heap's free pages back, so what a run allocates shows as new resident pages.
struct Resident {
    static void resetPeak()
    {
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    static long long kib(const char* field)
    {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
        }
        return -1;
    }
};

class Bench {
public:
    explicit Bench(int entries) : _entries(entries)
    {
        _system.processorArchitecture = L"x64";
        _system.osName = L"Debian GNU/Linux";
        _system.osVersion = L"12";
        _system.macAddressList = L"001A2B3C4D5E";
        _system.ipAddressText = L"10.0.0.5";
        addUsers();
    }

    // N files: Inventory, FileAttributes and a Locations row each, a signer chain for every
    // seventh, a trusted hash for every fiftieth, and a second place found at the end of the
    // walk for every tenth (stored after all files, as the scanner stores a later find).
    void fillScanStore()
    {
        const double seconds = secondsOf([&] {
            VL::Store::ScanStoreWriter writer(*_scan);
            VL::Store::ScanStoreWriter::PageCache cache(writer, 256 * 1024);
            for (int i = 0; i < _entries; ++i) {
                const std::wstring hash = hashOf(i);
                auto inventory = std::make_unique<E::InventoryEntity>(
                    E::InventoryEntity{hash, 10000 + i, En::FileType::Executable, En::SignatureStatus::None});
                check(!writer.addOrUpdateEntity(inventory).empty(), "inventory row stored");
                auto attributes = std::make_unique<E::FileAttributesEntity>();
                attributes->Hash = hash;
                attributes->OriginalFileName = L"module_" + std::to_wstring(i) + L".dll";
                attributes->FileVersion = L"10.0.19041." + std::to_wstring(i % 5000);
                attributes->ProductName = L"Corvane Example Product Suite";
                attributes->ProductVersion = L"10.0.19041";
                attributes->FileDescription = L"Example module of the product suite";
                attributes->Company = L"Corvane Example Vendor";
                attributes->Copyright = L"(c) Corvane Example Vendor. All rights reserved.";
                attributes->Language = L"English (United States)";
                check(!writer.addOrUpdateEntity(attributes).empty(), "attributes row stored");
                if (i % 7 == 0) {
                    auto chain = std::make_unique<E::SignaturesEntity>();
                    chain->Hash = hash;
                    chain->Certificates = {{L"C=US, O=Corvane, CN=Corvane Code Signing", 1468576801, 1784109601},
                                           {L"C=US, O=Corvane, CN=Corvane Issuing CA", 0, 0}};
                    check(writer.addOrUpdateEntity(chain) > 0, "chain stored");
                }
                addLocation(writer, i, L"");
            }
            for (int i = 0; i < _entries; i += 10) addLocation(writer, i, L"Backup\\");
            check(writer.commit(), "scan store commit");
        });
        {
            VL::Store::MonitorStoreWriter writer(*_monitor);
            for (int i = 0; i < _entries; i += 50) {
                auto trusted = std::make_unique<E::TrustedHashesEntity>();
                trusted->Hash = hashOf(i);
                trusted->PolicyRuleUUID = L"trusted-installer-rule";
                trusted->ExtendedTrust = En::ExtendedTrust::TrustLevelHigh;
                check(writer.addOrUpdateEntity(trusted) > 0, "trusted hash stored");
            }
            check(writer.commit(), "monitor store commit");
        }
        VL::Store::ScanStoreReader reader(*_scan, false);
        check(reader.countAll<E::InventoryEntity>() == _entries, "inventory rows counted");
        std::printf("filled the scan store with %d files in %.2f s\n", _entries, seconds);
    }

    void inventoryUpload(int runs)
    {
        std::printf("\ninventory upload, %d entries:\n", _entries);
        // The bytes, once, against the tree built from per-file selects.
        std::string streamed;
        {
            CountedBoundaries boundaries;
            streamed = VL::Test::inflatedRequestBody(upload()->requestBody);
        }
        std::string tree;
        {
            CountedBoundaries boundaries;
            tree = referenceUpload();
        }
        const bool identical = !streamed.empty() && streamed == tree;
        check(identical, "the streamed upload is the tree's bytes");
        check(countEntries(streamed) == static_cast<std::size_t>(_entries), "every file is one entry");

        std::vector<double> uploadSeconds, anchorSeconds, gzipSeconds;
        std::string bytes;
        long long peakKib = 0;
        std::size_t length = 0;
        std::uint64_t compressed = 0;
        for (int run = 0; run < runs; ++run) {
            Resident::resetPeak();
            const long long before = Resident::kib("VmRSS:");
            std::unique_ptr<VL::Transfer::TransferRequest> request;
            uploadSeconds.push_back(secondsOf([&] { request = upload(); }));
            // Measured before the body is read back.
            peakKib = std::max(peakKib, Resident::kib("VmHWM:") - before);
            bytes = VL::Test::inflatedRequestBody(request->requestBody);
            compressed = request->requestBody.compressedSize();
            request.reset();
            // The body's own share of the upload: the same bytes compressed into a fresh body.
            gzipSeconds.push_back(secondsOf([&] {
                VL::Transfer::RequestBody body;
                for (std::size_t at = 0; at < bytes.size(); at += 1u << 20) {
                    body.write(bytes.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(1u << 20, bytes.size() - at)));
                }
                check(body.finish() && body.compressedSize() == compressed, "the body compresses alike");
            }));
            if (run == 0) length = bytes.size();
            check(bytes.size() == length, "every upload has the same length");
            // The anchor: the library serialising the tree of the very same message.
            CMimeMessage loaded;
            check(loaded.load(bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size()),
                  "the upload loads whole");
            std::string again;
            anchorSeconds.push_back(secondsOf([&] { check(loaded.store(again) > 0, "the tree is stored"); }));
            check(again == bytes, "the loaded tree stores the same bytes");
        }
        report("writer: stores -> request body", uploadSeconds, bytes.size());
        report("anchor: MIME library store() of the tree", anchorSeconds, bytes.size());
        report("of the writer: compressing into the body", gzipSeconds, bytes.size());
        const double uploadMs = median(uploadSeconds) * 1e3;
        const double anchorMs = median(anchorSeconds) * 1e3;
        const double gzipMs = median(gzipSeconds) * 1e3;
        result("upload_entries", static_cast<long long>(_entries));
        result("upload_bytes", static_cast<long long>(bytes.size()));
        result("upload_gzip_bytes", static_cast<long long>(compressed));
        result("upload_ms", uploadMs);
        result("upload_gzip_ms", gzipMs);
        result("upload_anchor_ms", anchorMs);
        result("upload_ratio", uploadMs / anchorMs);
        // The same without the compression, which the transfer did on its own before.
        result("upload_ratio_without_gzip", (uploadMs - gzipMs) / anchorMs);
        result("upload_identical", static_cast<long long>(identical ? 1 : 0));
        // What the upload takes, its body included.
        result("upload_peak_rss_mb", static_cast<double>(peakKib) / 1024.0);
        target("upload_within_target", uploadMs <= kUploadTargetRatio * anchorMs);
    }

    // One upload and nothing else that grows with the files, for the process's peak memory
    // (what /usr/bin/time shows): the body is checked by inflating it piece by piece.
    void uploadMemory()
    {
        std::printf("\ninventory upload alone, %d entries:\n", _entries);
        Resident::resetPeak();
        const long long before = Resident::kib("VmRSS:");
        std::unique_ptr<VL::Transfer::TransferRequest> request;
        const double seconds = secondsOf([&] { request = upload(); });
        const long long peakKib = Resident::kib("VmHWM:") - before;
        const std::string marker = "Content-Type: multipart/x-vlmx-client-inventory-entry;";
        std::string tail;
        std::size_t entries = 0;
        std::uint64_t raw = 0;
        const bool whole = VL::Test::inflateRequestBody(request->requestBody, [&](std::string_view piece) {
            raw += piece.size();
            tail.append(piece);
            entries += countEntries(tail);
            // Keep what could begin a marker cut by the next piece.
            tail.erase(0, tail.size() - std::min(tail.size(), marker.size() - 1));
        });
        check(whole, "the body inflates whole");
        check(entries == static_cast<std::size_t>(_entries), "every file is one entry");
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("%-44s %9.3f ms\n", "writer: stores -> request body", seconds * 1e3);
        result("upload_entries", static_cast<long long>(_entries));
        result("upload_bytes", static_cast<long long>(raw));
        result("upload_gzip_bytes", static_cast<long long>(request->requestBody.compressedSize()));
        result("upload_ms", seconds * 1e3);
        result("upload_peak_rss_mb", static_cast<double>(peakKib) / 1024.0);
        // The whole process at its highest, the scan store's filling included.
        result("process_peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0);
    }

    // The policy answer stored by the Updater's own policy write and committed, with the reader
    // alone timed in the same runs.
    void policy(int runs)
    {
        const std::string body = policyBody();
        const std::vector<std::string> schema = schemaTexts();
        std::printf("\npolicy answer, %d rules and a %d-line hash list (%zu bytes):\n", _entries, _entries, body.size());
        std::vector<double> writeSeconds, readSeconds, checkpointSeconds;
        for (int run = 0; run < runs; ++run) {
            readSeconds.push_back(secondsOf([&] { check(readOnly(body), "the answer reads"); }));
            VL::Transfer::TransferRequest request;
            request.responseBody.str(body);
            // Up to the commit, when readers see the new policy; then the writer's end, which
            // moves the write-ahead log into the database file.
            std::optional<VL::Store::MainStoreWriter> writer;
            writeSeconds.push_back(secondsOf([&] {
                writer.emplace(*_main);
                check(VL::Updater::Updater::parsePolicy(*writer, kUser, request), "the policy write succeeds");
                check(writer->commit(), "the policy is committed");
            }));
            checkpointSeconds.push_back(secondsOf([&] { writer.reset(); }));
            VL::Store::MainStoreReader reader(*_main, false);
            check(reader.selectFiltered<E::PolicyRulesEntity>(kUser).size() == static_cast<std::size_t>(_entries),
                  "every rule stored");
            check(reader.countAll<E::HashListsEntity>() == _entries, "every hash stored");
            const auto row = reader.selectSettingsEntityByUUIDOrSID(kUser);
            check(row != nullptr && reader.selectHashListsEntryIfExists(hashOf(_entries / 2), row->SettingsID) != nullptr,
                  "a stored hash is found");
            check(reader.selectPolicyRulesEntryIfExists(fromUtf8(uuidOf(_entries - 1))) > 0, "the last rule is found");
        }
        check(schemaTexts() == schema, "the schema texts are unchanged");
        std::vector<double> storeSeconds;
        for (std::size_t i = 0; i < writeSeconds.size(); ++i) storeSeconds.push_back(writeSeconds[i] - readSeconds[i]);
        report("policy write: answer -> committed", writeSeconds, body.size());
        report("  of it the reader alone", readSeconds, body.size());
        report("  of it storing", storeSeconds, body.size());
        report("then the log moved into the database", checkpointSeconds, body.size());
        result("policy_rules", static_cast<long long>(_entries));
        result("policy_write_ms", median(writeSeconds) * 1e3);
        result("policy_read_ms", median(readSeconds) * 1e3);
        result("policy_store_ms", median(storeSeconds) * 1e3);
        result("policy_checkpoint_ms", median(checkpointSeconds) * 1e3);
        target("policy_within_target", median(storeSeconds) * 1e3 <= kPolicyTargetMs);
    }

    // One-file queries (message, POST, reply read) against a scripted server, plain and TLS,
    // beside a HEAD on the same kind of connection.
    void queryRoundTrip(int queries)
    {
        VL::TestServer::PolicyReply reply;
        reply.rules = {{.uuid = "allow-bench", .appliesTo = "H-bench", .message = "bench", .extra = {}}};
        reply.lists = {{.uuid = "H-bench", .lines = {std::string(40, 'A')}}};
        const VL::TestServer::Answer answer{.status = 200, .headers = {{"X-VELMX-Server-UUID", "bench-server"}},
                                            .body = reply.text()};
        std::filesystem::create_directories(_stores.path() / "pki");
        const VL::Test::TestPki pki = VL::Test::makeTestPki((_stores.path() / "pki").string());
        const std::wstring agentKey = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey;
        check(VL::Platform::Registry::writeValue(agentKey, L"SSLCABundle",
                                                 VL::Platform::Registry::Value::string(fromUtf8(pki.caFile))),
              "CA bundle registered");
        std::printf("\none-file query:\n");
        for (const bool tls : {false, true}) {
            VL::TestServer::ServerOptions options;
            if (tls) {
                options.certFile = pki.certFile;
                options.keyFile = pki.keyFile;
            }
            VL::TestServer::ScriptedServer server(options);
            server.setHandler([&](const VL::TestServer::RecordedRequest&) { return answer; });
            setServerHost(fromUtf8(server.baseUrl()) + L"/vlserver/level-0/mime-api/");
            std::vector<double> query, head;
            std::size_t answered = 0;
            for (int i = 0; i < queries; ++i) {
                VL::Updater::VirtualPolicy out;
                query.push_back(secondsOf([&] {
                    VL::Store::MainStoreReader reader(*_main, false);
                    if (VL::Updater::Updater::sendVirtualInventory(reader, kUser, std::wstring(40, L'A'), out.rules,
                                                                   out.lists, out.certificateLists, out.hashLists,
                                                                   out.pathLists) &&
                        out.rules.size() == 1 && out.hashLists.size() == 1) {
                        ++answered;
                    }
                }));
                VL::Transfer::TransferRequest request;
                request.url = server.baseUrl() + "/";
                request.method = VL::Transfer::MethodHead;
                head.push_back(secondsOf([&] { check(VL::Transfer::Transfer().receive(request) == 200, "HEAD"); }));
            }
            check(answered == static_cast<std::size_t>(queries), "every query answered and read");
            report(tls ? "round trip, https" : "round trip, http", query, answer.body.size());
            report(tls ? "  anchor: HEAD exchange, https" : "  anchor: HEAD exchange, http", head, 0);
            result(tls ? "query_https_ms" : "query_http_ms", median(query) * 1e3);
            result(tls ? "query_https_anchor_ms" : "query_http_anchor_ms", median(head) * 1e3);
        }
    }

private:
    void addUsers()
    {
        VL::Store::MainStoreWriter writer(*_main);
        for (const wchar_t* sid : {L"S-1-5-18", L"S-1-5-21-1-2-3-1001"}) {
            auto row = std::make_unique<E::SettingsEntity>();
            row->UserSID = sid;
            row->UserUUID = std::wcscmp(sid, L"S-1-5-18") == 0 ? L"system-uuid" : kUser;
            row->UserName = L"alice";
            row->UserDomain = L"WORKSTATION";
            row->MachineName = L"WORKSTATION";
            row->MachineUUID = L"machine-uuid";
            row->PolicyUUID = L"policy-uuid";
            row->ClientState = En::ClientState::Connected;
            check(writer.addOrUpdateEntity(row) > 0, "settings row stored");
        }
        check(writer.commit(), "main store commit");
    }

    void addLocation(VL::Store::ScanStoreWriter& writer, int i, const std::wstring& folder)
    {
        auto location = std::make_unique<E::LocationsEntity>();
        location->Hash = hashOf(i);
        location->Location = L"C:\\Program Files\\Corvane Example Vendor\\Product Suite " + std::to_wstring(i % 1000) +
                             L"\\" + folder + L"bin\\module_" + std::to_wstring(i) + L".dll";
        location->Created = 1468576801 + i;
        location->LastModified = 1468576801 + 2 * i;
        location->Owner = L"BUILTIN\\Administrators";
        check(writer.addOrUpdateEntity(location) > 0, "location row stored");
    }

    // The upload message as the service writes it, into a request body.
    std::unique_ptr<VL::Transfer::TransferRequest> upload()
    {
        VL::Store::MainStoreReader main(*_main, false);
        VL::Store::ScanStoreReader scan(*_scan, false);
        VL::Store::MonitorStoreReader monitor(*_monitor, false);
        VL::MIME::MimeWriter writer(&_system);
        auto request = std::make_unique<VL::Transfer::TransferRequest>();
        const bool built = writer.writeMessageHeader() &&
                           writer.setMimeClientInfo(main, kUser, 1468576801, En::ClientState::Undefined) &&
                           writer.setMimeInventoryInfo(scan, monitor, 1468576801);
        check(built && writer.finalize(&request->requestBody, kUser, false), "the upload is written");
        return request;
    }

    // The same message with its inventory built as a tree from per-file selects.
    std::string referenceUpload()
    {
        VL::Store::MainStoreReader main(*_main, false);
        VL::MIME::MimeWriter writer(&_system);
        std::ostringstream head;
        check(writer.writeMessageHeader() &&
                  writer.setMimeClientInfo(main, kUser, 1468576801, En::ClientState::Undefined) &&
                  writer.finalize(&head, kUser, false),
              "the reference head is written");
        CMimeMessage message;
        const std::string headBytes = head.str();
        check(message.load(headBytes.data(), headBytes.size()) == static_cast<std::int64_t>(headBytes.size()),
              "the reference head loads");
        VL::Store::ScanStoreReader scan(*_scan, false);
        VL::Store::MonitorStoreReader monitor(*_monitor, false);
        CMimeBoundary boundaries;
        VL::Test::appendReferenceInventory(message, scan, monitor, 1468576801, boundaries);
        std::string bytes;
        check(message.store(bytes) > 0, "the reference is stored");
        return bytes;
    }

    // The server's answer written independently of the agent's MIME code.
    std::string policyBody() const
    {
        VL::TestServer::PolicyReply reply;
        reply.setPolicyUuid("policy-uuid");
        const std::string listUuid = "6f1c2a3e-8d4b-4b7a-9c1e-2f3a4b5c6d7e";
        for (int i = 0; i < _entries; ++i) {
            reply.rules.push_back({.uuid = uuidOf(i),
                                   .type = i % 2 ? "Allow-Execution" : "Deny-Execution",
                                   .appliesTo = listUuid,
                                   .message = "Execution of this file is controlled by the bench policy.",
                                   .extra = {}});
        }
        VL::TestServer::ReplyList list;
        list.uuid = listUuid;
        for (int i = 0; i < _entries; ++i) list.lines.push_back(toUtf8(hashOf(i)));
        reply.lists.push_back(std::move(list));
        return reply.text();
    }

    // What the policy write reads, without storing: the reader's share of it.
    bool readOnly(const std::string& body)
    {
        VL::Store::MainStoreReader main(*_main, false);
        const auto row = main.selectSettingsEntityByUUIDOrSID(kUser);
        if (!row) return false;
        auto copy = E::makeSettingsEntityCopy(*row);
        std::istringstream in(body);
        VL::MIME::MimeReader reader;
        VL::MIME::MimeReader::Records<E::PolicyRulesEntity> rules;
        VL::MIME::MimeReader::Records<E::ListsEntity> lists;
        VL::MIME::MimeReader::Records<E::CertificateListsEntity> certificates;
        VL::MIME::MimeReader::Records<E::HashListsEntity> hashes;
        VL::MIME::MimeReader::Records<E::PathListsEntity> paths;
        return reader.initialize(in, copy.get(), true) && reader.parsePolicyRules(*copy, rules) &&
               reader.parseLists(lists, certificates, hashes, paths) && reader.parseSettings(*copy) &&
               rules.size() == static_cast<std::size_t>(_entries) && hashes.size() == static_cast<std::size_t>(_entries);
    }

    // The schema as the main database file holds it, read beside the store.
    std::vector<std::string> schemaTexts() const
    {
        std::vector<std::string> texts;
        sqlite3* db = nullptr;
        const std::string key = VL::DBAdapter::obtainDatabaseKey(_stores.path() / "main.db").passphrase;
        if (sqlite3_open_v2((_stores.path() / "main.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
            sqlite3_exec(db, "PRAGMA kdf_iter = 4000;", nullptr, nullptr, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name;", -1, &stmt, nullptr) ==
                SQLITE_OK) {
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    std::string text;
                    for (int c = 0; c < 3; ++c) {
                        const auto* value = sqlite3_column_text(stmt, c);
                        text += std::string(value ? reinterpret_cast<const char*>(value) : "<null>") + "|";
                    }
                    texts.push_back(text);
                }
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        check(texts.size() > 5, "the schema is read");
        return texts;
    }

    void setServerHost(const std::wstring& api)
    {
        VL::Store::MainStoreWriter writer(*_main);
        for (const wchar_t* sid : {L"S-1-5-18", L"S-1-5-21-1-2-3-1001"}) {
            auto row = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(sid);
            check(row != nullptr, "settings row found");
            if (!row) continue;
            auto copy = std::make_unique<E::SettingsEntity>(*row);
            copy->ServerHost = api;
            check(writer.addOrUpdateEntity(copy) > 0, "server address stored");
        }
        check(writer.commit(), "server address committed");
    }

    static std::size_t countEntries(const std::string& bytes)
    {
        std::size_t count = 0;
        const std::string marker = "Content-Type: multipart/x-vlmx-client-inventory-entry;";
        for (std::size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) ++count;
        return count;
    }

    VL::Test::PrivateStores _stores;
    VL::Store::MainStore* _main = _stores.main.get();
    VL::Store::ScanStore* _scan = _stores.scan.get();
    VL::Store::MonitorStore* _monitor = _stores.monitor.get();
    int _entries;
    VL::SystemInformation _system;
};

}  // namespace

int main(int argc, char** argv)
{
    int entries = 100000;
    int runs = 5;
    std::string part = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--entries") == 0) entries = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--part") == 0) part = argv[i + 1];
    }
    CMimeEnvironment::setDefaultCharset("UTF-8");
    configureMimeEnvironment();
    {
        Bench bench(entries);
        if (part == "all" || part == "upload") {
            bench.fillScanStore();
            bench.inventoryUpload(runs);
        }
        if (part == "upload-memory") {
            bench.fillScanStore();
            bench.uploadMemory();
        }
        if (part == "all" || part == "policy") bench.policy(runs);
        if (part == "all" || part == "query") bench.queryRoundTrip(std::max(20, runs * 20));
    }
    if (g_failures != 0) {
        std::fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    return g_missedTarget ? 2 : 0;
}
