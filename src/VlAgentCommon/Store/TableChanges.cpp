/*
 * Keeps, for each open version, one stamp per table naming the version that last changed it. Marks
 * gather through touch and touchEverything until publish turns them into stamps and files a copy
 * under the new version; lastChangeOf answers from that copy, so later publications do not alter
 * an answer. One mutex guards marks and stamps, and marks left by a write that was rolled back
 * simply count at the next publication.
 */
#include "VlAgentCommon/Store/TableChanges.h"

#include <algorithm>

namespace VL::Store::StoreImpl {

void TableChanges::touch(std::uint32_t tables)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _pending |= tables;
}

void TableChanges::touchEverything()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _everythingPending = true;
    // A new writer connection counts data versions from a number of its own.
    _dataVersion.reset();
}

void TableChanges::publish(std::uint32_t version, std::optional<std::int64_t> before,
                           std::optional<std::int64_t> after)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // An unreadable data version counts as foreign, so doubt stamps every table. With _dataVersion
    // 5, before 5 and after 6, all tables get this version, and _everythingPending stays set so
    // the next one stamps them all too.
    const bool foreignBefore = !before || !_dataVersion || *before != *_dataVersion;
    const bool foreignDuring = !before || !after || *before != *after;
    std::uint32_t changed = _pending;
    if (_everythingPending || foreignBefore || foreignDuring) {
        changed = kAllTables;
    }
    for (std::uint32_t t = 0; t < kTableCount; ++t) {
        if ((changed & (1u << t)) != 0) {
            _last[t] = version;
        }
    }
    _versions[version] = _last;
    _pending = 0;
    _everythingPending = foreignDuring;
    _dataVersion = after;
}

void TableChanges::forget(std::uint32_t version)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _versions.erase(version);
}

void TableChanges::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _pending = 0;
    _everythingPending = true;
    _dataVersion.reset();
    _last = {};
    _versions.clear();
}

std::uint32_t TableChanges::lastChangeOf(std::uint32_t version, std::uint32_t tables) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _versions.find(version);
    if (it == _versions.end()) {
        return 0;
    }
    std::uint32_t last = 0;
    for (std::uint32_t t = 0; t < kTableCount; ++t) {
        if ((tables & (1u << t)) != 0) {
            // Stamps 3 and 7 for two requested tables give 7.
            last = std::max(last, it->second[t]);
        }
    }
    return last;
}

std::optional<std::int64_t> TableChanges::dataVersion(sqlite3* db)
{
    if (db == nullptr) {
        return std::nullopt;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version;", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::nullopt;
    }
    std::optional<std::int64_t> out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        out = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace VL::Store::StoreImpl
