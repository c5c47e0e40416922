// Server exchange throughput on real stores:
//  - inventory upload: a scan store of N files (Inventory, FileAttributes and one Locations row
//    each) written by the MIME writer into a request body, with the client-information part;
//  - the MIME library alone on the same message: serialising the tree the writer built, and
//    loading the bytes back;
//  - a policy reply of N rules and an N-line hash list, read and stored in one
//    write of the main store;
//  - the one-file query round trip over http and https against a scripted server on
//    127.0.0.1, beside a bare HEAD exchange on the same connection kind (the transport floor).
// Every figure is the median of --runs runs; each run's result is checked (entry counts,
// byte counts, whole-buffer parses), so a wrong answer cannot pass as speed.
//
//   exchange_bench [--entries N] [--runs R]
// Runs in a private folder (VL_ROOT and VL_REGISTRY_DIR point into it).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Keelhold/MIME/CMimeEnvironment.h"
#include "Keelhold/MIME/CMimeMessage.h"
#include "Keelhold/MIME/MimeReader.h"
#include "Keelhold/MIME/MimeWriter.h"
#include "Keelhold/Transfer/Transfer.h"
#include "Keelhold/Updater/Updater.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "vlserver/PolicyReply.h"
#include "support/PrivateStores.h"
#include "support/TestCertificates.h"
#include "vlserver/ScriptedServer.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "VlAgentCommon/SystemInformation/SystemInformation.h"

namespace {

namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using Clock = std::chrono::steady_clock;

const std::wstring kUser = L"bench-user";

int g_failures = 0;

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what);
        ++g_failures;
    }
}

std::wstring hashOf(int i)
{
    wchar_t buffer[48];
    std::swprintf(buffer, 48, L"%08x%016llx%016llx", static_cast<unsigned>(i) * 2654435761u,
                  static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull,
                  static_cast<unsigned long long>(i) + 0x0123456789ABCDEFull);
    return buffer;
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

void report(const char* name, const std::vector<double>& seconds, std::size_t bytes, double messages)
{
    const double s = median(seconds);
    std::printf("%-44s median %9.3f ms  %9.1f MB/s  %9.2f messages/s  (%zu bytes)\n", name, s * 1e3,
                static_cast<double>(bytes) / s / 1e6, messages / s, bytes);
}

class Bench {
public:
    explicit Bench(int entries) : _entries(entries)
    {
        _system.processorArchitecture = L"x64";
        _system.osName = L"Debian GNU/Linux";
        _system.osVersion = L"12";
        _system.macAddressList = L"001A2B3C4D5E";
        _system.ipAddressText = L"10.0.0.5";
    }
    void fill()
    {
        const double seconds = secondsOf([&] {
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
            VL::Store::ScanStoreWriter writer(*_scan);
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
                auto location = std::make_unique<E::LocationsEntity>();
                location->Hash = hash;
                location->Location = L"C:\\Program Files\\Corvane Example Vendor\\Product Suite " +
                                     std::to_wstring(i % 1000) + L"\\bin\\module_" + std::to_wstring(i) + L".dll";
                location->Created = 1468576801 + i;
                location->LastModified = 1468576801 + 2 * i;
                location->Owner = L"BUILTIN\\Administrators";
                check(writer.addOrUpdateEntity(location) > 0, "location row stored");
            }
            check(writer.commit(), "scan store commit");
        });
        VL::Store::ScanStoreReader reader(*_scan, false);
        check(reader.countAll<E::InventoryEntity>() == _entries, "inventory rows counted");
        std::printf("filled the scan store with %d files (3 rows each) in %.2f s\n", _entries, seconds);
    }

    // The inventory upload, written by the writer from the stores.
    void inventoryUpload(int runs)
    {
        std::vector<double> build, finalize, whole;
        std::vector<double> serialise;
        std::string bytes;
        for (int run = 0; run < runs; ++run) {
            VL::MIME::MimeWriter writer(&_system);
            const double buildSeconds = secondsOf([&] {
                VL::Store::MainStoreReader main(*_main, false);
                VL::Store::ScanStoreReader scan(*_scan, false);
                VL::Store::MonitorStoreReader monitor(*_monitor, false);
                check(writer.writeMessageHeader(), "header written");
                check(writer.setMimeClientInfo(main, kUser, 1468576801, En::ClientState::Undefined),
                      "client info written");
                check(writer.setMimeInventoryInfo(scan, monitor, 1468576801), "inventory written");
            });
            // The library's own serialisation of the very tree the writer built.
            std::string copy;
            serialise.push_back(secondsOf([&] { check(writer.message().store(copy) > 0, "tree serialised"); }));
            std::ostringstream body;
            const double finalizeSeconds =
                secondsOf([&] { check(writer.finalize(&body, kUser, false), "message finalized"); });
            bytes = body.str();
            check(bytes.size() == copy.size(), "finalize wrote the serialised bytes");
            check(countEntries(bytes) == static_cast<std::size_t>(_entries), "every file is one entry");
            build.push_back(buildSeconds);
            finalize.push_back(finalizeSeconds);
            whole.push_back(buildSeconds + finalizeSeconds);
        }
        std::printf("\ninventory upload, %d entries:\n", _entries);
        report("writer: stores -> request body", whole, bytes.size(), 1);
        report("  writer: parts from the stores", build, bytes.size(), 1);
        report("  writer: finalize (serialise + copy out)", finalize, bytes.size(), 1);
        report("MIME library: serialise the same tree", serialise, bytes.size(), 1);

        std::vector<double> load;
        for (int run = 0; run < runs; ++run) {
            CMimeMessage message;
            load.push_back(secondsOf([&] {
                check(message.load(bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size()),
                      "whole upload loads");
            }));
            check(message.getParts().size() == 3 && message.getParts()[2]->getParts().size() ==
                                                         static_cast<std::size_t>(_entries),
                  "loaded upload holds every entry");
        }
        report("MIME library: load the same bytes", load, bytes.size(), 1);
    }


    // A policy reply of N rules and an N-line hash list, read by the reader and stored in one
    // write of the main store the way a policy update stores it.
    void policyReply(int runs)
    {
        const std::string bytes = replyBytes();
        std::vector<double> read, store, whole;
        for (int run = 0; run < runs; ++run) {
            MimeReader::Records<E::PolicyRulesEntity> rules;
            MimeReader::Records<E::ListsEntity> lists;
            MimeReader::Records<E::CertificateListsEntity> certificates;
            MimeReader::Records<E::HashListsEntity> hashes;
            MimeReader::Records<E::PathListsEntity> paths;
            std::unique_ptr<E::SettingsEntity> settings;
            std::shared_ptr<E::SettingsEntity> row;
            {
                VL::Store::MainStoreReader main(*_main, false);
                row = main.selectSettingsEntityByUUIDOrSID(kUser);
            }
            check(row != nullptr, "user row read");
            if (!row) return;
            const double readSeconds = secondsOf([&] {
                MimeReader reader;
                std::istringstream in(bytes);
                check(reader.initialize(in, row.get(), false), "reply loads");
                settings = E::makeSettingsEntityCopy(*row);
                check(reader.parsePolicyRules(*settings, rules), "rules parsed");
                check(reader.parseLists(lists, certificates, hashes, paths), "lists parsed");
                check(reader.parseSettings(*settings), "settings parsed");
            });
            check(rules.size() == static_cast<std::size_t>(_entries), "every rule read");
            check(hashes.size() == static_cast<std::size_t>(_entries), "every hash line read");
            check(lists.size() == 1, "one list read");
            const double storeSeconds = secondsOf([&] { storePolicy(*row, settings, rules, lists, hashes); });
            {
                VL::Store::MainStoreReader main(*_main, false);
                check(main.countAll<E::PolicyRulesEntity>() == _entries, "every rule stored");
                check(main.countAll<E::HashListsEntity>() == _entries, "every hash stored");
                check(main.selectHashListsEntryIfExists(hashOf(_entries / 2), row->SettingsID) != nullptr,
                      "a stored hash is found");
            }
            read.push_back(readSeconds);
            store.push_back(storeSeconds);
            whole.push_back(readSeconds + storeSeconds);
        }
        std::printf("\npolicy reply, %d rules and a %d-line hash list:\n", _entries, _entries);
        report("reader + store: body -> main store", whole, bytes.size(), 1);
        report("  reader: load and parse", read, bytes.size(), 1);
        report("  store: one write of rules, list, hashes", store, bytes.size(), 1);

        std::vector<double> load, serialise;
        for (int run = 0; run < runs; ++run) {
            CMimeMessage message;
            load.push_back(secondsOf([&] {
                check(message.load(bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size()),
                      "whole reply loads");
            }));
            CMimeMessage built;
            buildReply(built);
            std::string out;
            serialise.push_back(secondsOf([&] { check(built.store(out) > 0, "reply serialised"); }));
            check(out.size() == bytes.size(), "reply serialised to the same size");
        }
        report("MIME library: serialise the same reply", serialise, bytes.size(), 1);
        report("MIME library: load the same bytes", load, bytes.size(), 1);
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
            report(tls ? "one-file query round trip, https" : "one-file query round trip, http", query,
                   answer.body.size(), 1);
            report(tls ? "  anchor: HEAD exchange, https" : "  anchor: HEAD exchange, http", head, 0, 1);
        }
    }

private:
    using MimeReader = VL::MIME::MimeReader;

    std::string replyBytes()
    {
        CMimeMessage message;
        buildReply(message);
        std::string bytes;
        check(message.store(bytes) > 0, "reply built");
        return bytes;
    }

    void buildReply(CMimeMessage& root) const
    {
        root.setField("MIME-Version", "1.0");
        root.setField("VLMX-Transfer-Format-Version", "2.1");
        root.setField("Content-Type", "multipart/mixed");
        root.generateBoundary();
        CMimeBody* properties = root.createPart();
        const std::pair<const char*, const char*> fields[] = {
            {"Content-Type", "application/x-vlmx-properties"},
            {"Server-UUID", "5e7e7e7e-0000-4000-8000-000000000001"},
            {"Server-Version", "2.4.1"},
            {"Policy-UUID", "policy-uuid"},
            {"Policy-Description", "Bench policy"},
            {"Policy-Is-User-Specific", "True"},
            {"Requested-Lockdown-Mode", "Disabled"},
            {"Report-Lockdown-As-Policy-Rule-UUID", "10101010-0000-4000-8000-000000000003"},
            {"Requires-Secure-Connection", "False"},
            {"Online-Validation-Interval-Seconds", "60"},
            {"Polling-Interval-Seconds", "300"},
            {"Minimum-Reporting-Interval-Seconds", "30"},
            {"Send-Reports-For", "All-Events"},
            {"Display-System-Tray-Menu", "True"},
            {"Display-Notifications", "True"},
            {"Inventory-Scan-Interval-Seconds", "86400"},
            {"Inventory-Scan-Interval-First-Time", "Fri, 15 Jul 2016 10:00:01 UTC"},
            {"Log-Max-Size-Megabytes", "5"},
            {"Log-Min-Age-Days", "14"},
            {"Disable-Preemptive-Kernel-Mode-Access-Prevention", "False"},
        };
        for (const auto& [name, value] : fields) properties->setField(name, value);

        CMimeBody* rules = root.createPart();
        rules->setField("Content-Type", "multipart/x-vlmx-policy-rules");
        rules->generateBoundary();
        char uuid[64];
        for (int i = 0; i < _entries; ++i) {
            CMimeBody* rule = rules->createPart();
            std::snprintf(uuid, sizeof uuid, "7a7a7a7a-0000-4000-8000-%012d", i);
            rule->setField("Content-Type", "application/x-vlmx-policy-rule");
            rule->setField("Policy-Rule-UUID", uuid);
            rule->setField("Policy-Rule-Type", i % 2 ? "Allow-Execution" : "Deny-Execution");
            rule->setField("Policy-Rule-Applies-To", "6f1c2a3e-8d4b-4b7a-9c1e-2f3a4b5c6d7e");
            rule->setContent("Execution of this file is controlled by the bench policy.");
        }
        CMimeBody* defaults = rules->createPart();
        defaults->setField("Content-Type", "application/x-vlmx-default-behaviour-policy");
        defaults->setField("Policy-Type-If-None-Match", "Allow-Execution");
        defaults->setField("Report-None-Match-As-Policy-Rule-UUID", "none-match-rule");
        defaults->setField("Policy-Type-If-New-Content-And-Offline", "Allow-Execution");
        defaults->setField("Policy-Type-If-Agent-Non-Operational", "Allow-Execution");

        CMimeBody* lists = root.createPart();
        lists->setField("Content-Type", "multipart/x-vlmx-lists");
        lists->generateBoundary();
        CMimeBody* list = lists->createPart();
        list->setField("Content-Type", "application/x-vlmx-sha1-list");
        list->setField("List-UUID", "6f1c2a3e-8d4b-4b7a-9c1e-2f3a4b5c6d7e");
        list->setField("List-Action-Type", "Add-Or-Replace-List");
        std::string content;
        content.reserve(static_cast<std::size_t>(_entries) * 42);
        for (int i = 0; i < _entries; ++i) content += toUtf8(hashOf(i)) + "\r\n";
        list->setContent(content);
    }

    // The user's rules, lists and hash entries replaced and the settings row updated in one
    // write, as a policy update does.
    void storePolicy(const E::SettingsEntity& row, std::unique_ptr<E::SettingsEntity>& settings,
                     MimeReader::Records<E::PolicyRulesEntity>& rules, MimeReader::Records<E::ListsEntity>& lists,
                     MimeReader::Records<E::HashListsEntity>& hashes)
    {
        VL::Store::MainStoreWriter writer(*_main);
        check(writer.deleteFiltered<E::PolicyRulesEntity>(row.UserUUID) >= 0, "rules deleted");
        for (const auto& rule : rules) {
            auto copy = std::make_unique<E::PolicyRulesEntity>(*rule);
            check(writer.addOrUpdateEntity(copy) > 0, "rule stored");
        }
        check(writer.deleteFiltered<E::ListsEntity>(row.SettingsID) >= 0, "lists deleted");
        std::vector<std::int64_t> listIds;
        for (const auto& list : lists) {
            auto copy = std::make_unique<E::ListsEntity>(*list);
            listIds.push_back(writer.addOrUpdateEntity(copy));
            check(listIds.back() > 0, "list stored");
        }
        check(writer.deleteFiltered<E::HashListsEntity>(row.SettingsID) >= 0, "hashes deleted");
        check(writer.startOptimizationForModification(), "hash index dropped");
        for (const auto& hash : hashes) {
            auto copy = std::make_unique<E::HashListsEntity>(*hash);
            copy->ListID = listIds.at(static_cast<std::size_t>(copy->ListID));
            check(writer.addOrUpdateEntity(copy) > 0, "hash stored");
        }
        check(writer.finishOptimizationForModification(), "hash index rebuilt");
        check(writer.addOrUpdateEntity(settings) > 0, "settings stored");
        check(writer.commit(), "policy committed");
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
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--entries") == 0) entries = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    CMimeEnvironment::setDefaultCharset("UTF-8");
    configureMimeEnvironment();
    {
        Bench bench(entries);
        bench.fill();
        bench.inventoryUpload(runs);
        bench.policyReply(runs);
        bench.queryRoundTrip(std::max(20, runs * 20));
    }
    if (g_failures != 0) {
        std::fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    return 0;
}
