// How long the inventory task needs, once the scanner has written a scan of 100,000 files and
// exited with "completed", until the service's readers see it: the scanner's exit, the stamp
// in the SYSTEM row and the scan store's maintenance (a reopening when no reader is active),
// or, while a reader holds the old data, the five tries and the version advance.
//
// Each iteration the scanner's side (a store of its own on the same file, as the scanner
// process has) replaces the Inventory and Locations rows with 100,000 + iteration files, then
// the timed part runs the task with a scanner program that exits at once. A reader made right
// after the task must count exactly the new rows, or the benchmark fails.
//
// Runs in a private folder (VL_ROOT and VL_REGISTRY_DIR are pointed into it).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Keelhold/Inventory/InventoryManager.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Store/Stores.h"

namespace {

namespace E = VL::DBAdapter::Entities;
using VL::Inventory::InventoryManager;
using VL::Store::MainStore;
using VL::Store::ScanStore;

constexpr int kFiles = 100000;

std::wstring hashOf(int generation, int i)
{
    wchar_t buffer[48];
    std::swprintf(buffer, 48, L"%08X%032X", static_cast<unsigned>(generation), static_cast<unsigned>(i) * 2654435761u);
    return buffer;
}

struct Environment {
    std::filesystem::path dir;
    std::filesystem::path install;
    VL::Store::StoreLock lock;
    std::unique_ptr<MainStore> main;
    std::unique_ptr<ScanStore> scan;
    int generation = 0;

    Environment()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vlbench.XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        setenv("VL_ROOT", dir.c_str(), 1);
        setenv("VL_REGISTRY_DIR", (dir / "registry").c_str(), 1);
        install = dir / "install";
        std::filesystem::create_directories(install / "vl_bin");
        std::filesystem::create_directories(install / "vl_data");
        VL::Platform::Registry::writeValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent",
                                           L"Application Path",
                                           VL::Platform::Registry::Value::string(install.wstring()));
        // The scanner has already written its rows: it only reports "completed" (2004 -> 212).
        const auto program = install / "vl_bin" / "Siftwell.exe";
        std::ofstream(program) << "#!/bin/sh\nexit 212\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);

        main = std::make_unique<MainStore>(&Logger::instance(), &lock, (dir / "main.db").wstring());
        scan = std::make_unique<ScanStore>(&Logger::instance(), &lock, (install / "vl_data" / "Siftwell.db").wstring());
        if (!main->initialize() || !scan->initialize()) fail("the stores did not open");
        MainStore::setDefaultStore(main.get());
        ScanStore::setDefaultStore(scan.get());
        VL::Store::MainStoreWriter writer(*main);
        auto row = std::make_unique<E::SettingsEntity>();
        row->UserUUID = L"system-uuid";
        row->UserSID = L"S-1-5-18";
        if (writer.addOrUpdateEntity(row) <= 0 || !writer.commit()) fail("no SYSTEM row");
    }
    ~Environment()
    {
        scan.reset();
        main.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    [[noreturn]] static void fail(const char* why)
    {
        std::fprintf(stderr, "scan_visible_bench: %s\n", why);
        std::abort();
    }

    // The scanner's write: a new scan of `files` files replaces the old one. The count.
    int writeScan()
    {
        ++generation;
        const int files = kFiles + generation;
        VL::Store::StoreLock scannerLock;
        ScanStore scanner(&Logger::instance(), &scannerLock, scan->dbFilePath());
        if (!scanner.initialize()) fail("the scanner's store did not open");
        VL::Store::ScanStoreWriter writer(scanner);
        writer.deleteAll<E::InventoryEntity>();
        writer.deleteAll<E::LocationsEntity>();
        for (int i = 0; i < files; ++i) {
            const std::wstring hash = hashOf(generation, i);
            auto entry = std::make_unique<E::InventoryEntity>();
            entry->Hash = hash;
            entry->FileSize = 4096 + i;
            if (writer.addOrUpdateEntity(entry).empty()) fail("an Inventory row was refused");
            auto location = std::make_unique<E::LocationsEntity>(
                E::LocationsEntity{0, hash, L"/usr/lib/bench/file" + std::to_wstring(i), 1700000000, 1700000000,
                                   L"root"});
            if (writer.addOrUpdateEntity(location) <= 0) fail("a Locations row was refused");
        }
        if (!writer.commit()) fail("the scanner's commit failed");
        return files;
    }

    int visibleRows()
    {
        VL::Store::ScanStoreReader reader(*scan, false);
        return reader.countAll<E::InventoryEntity>();
    }
};

Environment& environment()
{
    static Environment env;
    return env;
}

// No reader holds the old scan: the maintenance reopens the store on the new file contents.
void BM_ScanVisibleAlone(benchmark::State& state)
{
    Environment& env = environment();
    InventoryManager task;
    for (auto _ : state) {
        state.PauseTiming();
        const int expected = env.writeScan();
        state.ResumeTiming();
        task.taskAction();
        state.PauseTiming();
        if (!task.succeeded()) state.SkipWithError("the task did not succeed");
        if (env.visibleRows() != expected) state.SkipWithError("the readers do not see the new scan");
        state.ResumeTiming();
    }
    state.counters["files"] = kFiles;
}
BENCHMARK(BM_ScanVisibleAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A reader of the old scan stays alive: five tries one second apart, then the version advance.
void BM_ScanVisibleWithReader(benchmark::State& state)
{
    Environment& env = environment();
    InventoryManager task;
    for (auto _ : state) {
        state.PauseTiming();
        const int before = env.visibleRows();
        const int expected = env.writeScan();
        auto old = std::make_unique<VL::Store::ScanStoreReader>(*env.scan, false);
        state.ResumeTiming();
        task.taskAction();
        state.PauseTiming();
        if (old->countAll<E::InventoryEntity>() != before) state.SkipWithError("the old reader's view changed");
        old.reset();
        if (env.visibleRows() != expected) state.SkipWithError("the readers do not see the new scan");
        state.ResumeTiming();
    }
    state.counters["files"] = kFiles;
}
BENCHMARK(BM_ScanVisibleWithReader)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
