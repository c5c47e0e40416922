// Server exchange throughput on real stores:
//  - inventory upload: a scan store of N files (Inventory, FileAttributes and one Locations row
//    each) written by the MIME writer into a request body, with the client-information part;
//  - the MIME library alone on the same message: serialising the tree the writer built, and
//    loading the bytes back;
//  - (reader half) a policy reply of N rules and an N-line hash list, read and stored in one
//    write of the main store;
//  - (added at integration) the one-file query round trip over http and https.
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
#include "Keelhold/MIME/MimeWriter.h"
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
        std::string tmpl = (std::filesystem::temp_directory_path() / "vlexchange.XXXXXX").string();
        _dir = mkdtemp(tmpl.data());
        setenv("VL_ROOT", _dir.c_str(), 1);
        setenv("VL_REGISTRY_DIR", (_dir / "registry").c_str(), 1);
        setenv("VL_RUNTIME_DIR", (_dir / "run").c_str(), 1);
        _main = open<VL::Store::MainStore>("main.db");
        _scan = open<VL::Store::ScanStore>("scan.db");
        _monitor = open<VL::Store::MonitorStore>("monitor.db");
        _system.processorArchitecture = L"x64";
        _system.osName = L"Debian GNU/Linux";
        _system.osVersion = L"12";
        _system.macAddressList = L"001A2B3C4D5E";
        _system.ipAddressText = L"10.0.0.5";
    }
    ~Bench()
    {
        _main.reset();
        _scan.reset();
        _monitor.reset();
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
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

    // Placeholder for the reply half and the query round trip (see main).

private:
    static std::size_t countEntries(const std::string& bytes)
    {
        std::size_t count = 0;
        const std::string marker = "Content-Type: multipart/x-vlmx-client-inventory-entry;";
        for (std::size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) ++count;
        return count;
    }

    template <class Store>
    std::unique_ptr<Store> open(const char* file)
    {
        auto store = std::make_unique<Store>(&Logger::instance(), &_lock, fromUtf8((_dir / file).string()));
        if (!store->initialize()) {
            std::fprintf(stderr, "cannot open %s\n", file);
            std::exit(1);
        }
        return store;
    }

    int _entries;
    std::filesystem::path _dir;
    VL::Store::StoreLock _lock;
    std::unique_ptr<VL::Store::MainStore> _main;
    std::unique_ptr<VL::Store::ScanStore> _scan;
    std::unique_ptr<VL::Store::MonitorStore> _monitor;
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
        // Query round trip (http and https): added at integration, beside the server exchange.
    }
    if (g_failures != 0) {
        std::fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    return 0;
}
