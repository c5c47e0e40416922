// The hash-list lookup of the policy decision through a MainStoreReader on a main database of
// 100,000 HashLists rows, next to a bare SQLCipher lookup on the same file and an in-memory map
// (the floor); the cost of a new connection and of a commit that publishes a version; and the
// bulk write of 100,000 rows in one write.
//
// Runs in a private folder (VL_ROOT and VL_REGISTRY_DIR are pointed into it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "VlAgentCommon/DBAdapter/DatabaseKey.h"
#include "VlAgentCommon/Store/Stores.h"

namespace {

namespace E = VL::DBAdapter::Entities;
using VL::Store::MainStore;
using VL::Store::MainStoreReader;
using VL::Store::MainStoreWriter;

constexpr int kRows = 100000;
constexpr std::int64_t kSettingsID = 1;

std::wstring hashOf(int i)
{
    // Spread like SHA-1 digests: the leading part varies.
    std::mt19937_64 gen(static_cast<std::uint64_t>(i) * 2654435761u + 17);
    wchar_t buffer[48];
    std::swprintf(buffer, 48, L"%08llx%016llx%016llx", static_cast<unsigned long long>(gen() & 0xffffffffu),
                  static_cast<unsigned long long>(gen()), static_cast<unsigned long long>(gen()));
    return buffer;
}

struct Environment {
    std::filesystem::path dir;
    VL::Store::StoreLock lock;
    std::unique_ptr<MainStore> store;
    std::vector<std::wstring> hashes;

    Environment()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vlbench.XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        setenv("VL_ROOT", dir.c_str(), 1);
        setenv("VL_REGISTRY_DIR", (dir / "registry").c_str(), 1);
        for (int i = 0; i < kRows; ++i) {
            hashes.push_back(hashOf(i));
        }
    }
    ~Environment()
    {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::unique_ptr<MainStore> freshStore(const std::string& name)
    {
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(dir / (name + suffix), ec);
        }
        const std::string path = (dir / name).string();
        auto s = std::make_unique<MainStore>(&Logger::instance(), &lock, std::wstring(path.begin(), path.end()));
        if (!s->initialize()) {
            std::fprintf(stderr, "store did not open\n");
            std::abort();
        }
        return s;
    }

    void fill(MainStore& s)
    {
        MainStoreWriter writer(s);
        writer.startOptimizationForModification();
        for (int i = 0; i < kRows; ++i) {
            auto row = std::make_unique<E::HashListsEntity>(E::HashListsEntity{0, kSettingsID, hashes[i], 1 + i % 7});
            if (writer.addOrUpdateEntity(row) == 0) {
                std::abort();
            }
        }
        writer.finishOptimizationForModification();
        writer.commit();
    }

    MainStore& filled()
    {
        if (store == nullptr) {
            store = freshStore("main.db");
            fill(*store);
        }
        return *store;
    }
};

Environment& env()
{
    static Environment e;
    return e;
}

// Every lookup must find the row of its hash: a lookup that fails fast must not show as speed.
bool foundRow(benchmark::State& state, const E::HashListsEntity* row, const std::wstring& hash)
{
    if (row == nullptr || row->Hash != hash || row->SettingsID != kSettingsID) {
        state.SkipWithError(row == nullptr ? "a lookup found no row" : "a lookup found the wrong row");
        return false;
    }
    return true;
}

void BM_StoreReaderHashLookupHot(benchmark::State& state)
{
    MainStore& store = env().filled();
    MainStoreReader reader(store, false);
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> pick(0, kRows - 1);
    for (auto _ : state) {
        const std::wstring& hash = env().hashes[pick(gen)];
        auto row = reader.selectHashListsEntryIfExists(hash, kSettingsID);
        if (!foundRow(state, row.get(), hash)) {
            break;
        }
    }
}
BENCHMARK(BM_StoreReaderHashLookupHot);

// Each lookup on a connection whose page cache is empty (a new version); the file itself stays
// in the system's cache.
void BM_StoreReaderHashLookupCold(benchmark::State& state)
{
    MainStore& store = env().filled();
    std::mt19937 gen(2);
    std::uniform_int_distribution<int> pick(0, kRows - 1);
    for (auto _ : state) {
        state.PauseTiming();
        store.advanceVersion();
        auto reader = std::make_unique<MainStoreReader>(store, false);
        state.ResumeTiming();
        const std::wstring& hash = env().hashes[pick(gen)];
        auto row = reader->selectHashListsEntryIfExists(hash, kSettingsID);
        state.PauseTiming();
        if (!foundRow(state, row.get(), hash)) {
            break;
        }
        reader.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StoreReaderHashLookupCold)->Iterations(2000);

void BM_InMemoryMapLookupFloor(benchmark::State& state)
{
    std::unordered_map<std::wstring, E::HashListsEntity> map;
    for (int i = 0; i < kRows; ++i) {
        map.emplace(env().hashes[i], E::HashListsEntity{i + 1, kSettingsID, env().hashes[i], 1});
    }
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> pick(0, kRows - 1);
    for (auto _ : state) {
        const std::wstring& hash = env().hashes[pick(gen)];
        auto it = map.find(hash);
        if (!foundRow(state, it == map.end() ? nullptr : &it->second, hash)) {
            break;
        }
    }
}
BENCHMARK(BM_InMemoryMapLookupFloor);

// The same SELECT with the bare library on the same file: prepared once (arg 1) or per lookup
// (arg 0, as the adapter does).
void BM_BareSqlcipherHashLookup(benchmark::State& state)
{
    env().filled();
    const bool preparedOnce = state.range(0) == 1;
    sqlite3* db = nullptr;
    const std::string key = VL::DBAdapter::obtainDatabaseKey(env().dir / "main.db").passphrase;
    if (sqlite3_open((env().dir / "main.db").c_str(), &db) != SQLITE_OK ||
        sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA kdf_iter = 4000;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        state.SkipWithError("the database could not be opened");
        sqlite3_close(db);
        return;
    }
    const char* sql = "SELECT HashListID, SettingsID, Hash1_4, Hash5_12, Hash13_20, ListID FROM HashLists "
                      "WHERE SettingsID=? AND Hash1_4=? AND Hash5_12=? AND Hash13_20=?;";
    sqlite3_stmt* stmt = nullptr;
    if (preparedOnce) {
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    }
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> pick(0, kRows - 1);
    for (auto _ : state) {
        if (!preparedOnce) {
            sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        }
        std::int64_t parts[3];
        VL::DBAdapter::DBAdapterImpl::HashColumns::splitHash(env().hashes[pick(gen)], parts);
        sqlite3_bind_int64(stmt, 1, kSettingsID);
        sqlite3_bind_int64(stmt, 2, parts[0]);
        sqlite3_bind_int64(stmt, 3, parts[1]);
        sqlite3_bind_int64(stmt, 4, parts[2]);
        if (stmt == nullptr || sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_int64(stmt, 1) != kSettingsID ||
            sqlite3_column_int64(stmt, 2) != parts[0] || sqlite3_column_int64(stmt, 3) != parts[1] ||
            sqlite3_column_int64(stmt, 4) != parts[2]) {
            state.SkipWithError("a lookup found no row or the wrong one");
            if (!preparedOnce) {
                sqlite3_finalize(stmt);
            }
            break;
        }
        if (preparedOnce) {
            sqlite3_reset(stmt);
        } else {
            sqlite3_finalize(stmt);
        }
    }
    if (preparedOnce) {
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}
BENCHMARK(BM_BareSqlcipherHashLookup)->Arg(1)->Arg(0);

// What a published version costs in connections: the adapter's initialize, which uses the
// file's key derived once in this process (arg 1), next to the same open done with the
// passphrase on the bare library (arg 0): SQLCipher then runs its key derivation on every open,
// as every connection did before. Each open is checked by a read through it.
void BM_NewConnection(benchmark::State& state)
{
    env().filled();
    const bool derived = state.range(0) == 1;
    const std::string file = (env().dir / "main.db").string();
    const std::wstring path(file.begin(), file.end());
    const std::string key = VL::DBAdapter::obtainDatabaseKey(env().dir / "main.db").passphrase;
    const auto readable = [](sqlite3* db) {
        sqlite3_stmt* stmt = nullptr;
        bool ok = sqlite3_prepare_v2(db, "SELECT count(*) FROM HashLists WHERE HashListID = 1;", -1, &stmt, nullptr) ==
                      SQLITE_OK &&
                  sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1;
        sqlite3_finalize(stmt);
        return ok;
    };
    const auto passphraseOpen = [&](sqlite3*& db) {
        return sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
               sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
               sqlite3_exec(db,
                            "PRAGMA kdf_iter = 4000; PRAGMA journal_mode = WAL; PRAGMA encoding = \"UTF-16\"; "
                            "PRAGMA wal_autocheckpoint = 0;",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    for (auto _ : state) {
        if (derived) {
            VL::DBAdapter::MainDBAdapter db(&Logger::instance());
            if (db.initialize(path) != VL::Enums::DBCode::OK || !readable(db.handle())) {
                state.SkipWithError("a new connection could not read the database");
                break;
            }
            db.terminate();
        } else {
            sqlite3* db = nullptr;
            const bool ok = passphraseOpen(db) && readable(db);
            sqlite3_close(db);
            if (!ok) {
                state.SkipWithError("a new connection could not read the database");
                break;
            }
        }
    }
}
BENCHMARK(BM_NewConnection)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// One small write: its commit publishes a version, which opens a new connection.
void BM_CommitPublishingAVersion(benchmark::State& state)
{
    MainStore& store = env().filled();
    std::int64_t n = 0;
    for (auto _ : state) {
        MainStoreWriter writer(store);
        auto row = std::make_unique<E::PathListsEntity>(E::PathListsEntity{0, L"bench", L"C:\\p" + std::to_wstring(++n), L"l"});
        if (writer.addOrUpdateEntity(row) == 0 || !writer.commit()) {
            state.SkipWithError("a write did not commit");
            break;
        }
    }
}
BENCHMARK(BM_CommitPublishingAVersion)->Unit(benchmark::kMicrosecond);

void BM_BulkInsertHashListsInOneWrite(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = env().freshStore("bulk.db");
        state.ResumeTiming();
        env().fill(*store);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BulkInsertHashListsInOneWrite)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
