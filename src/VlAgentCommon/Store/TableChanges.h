#pragma once
// Which tables of one database changed at which version of its store, so that rows read at one
// version may serve a later one when no commit touched their tables in between.
//
// This process's writes name the tables they change; every other connection's commit (seen as
// a change of the writer connection's data version) and every maintenance step count as a
// change of every table. A version's snapshot is begun between two readings of that data
// version: a commit of another connection that falls between them may or may not be in the
// snapshot, so it counts for this version and for the next one.
//
// Written by the thread that holds the store's write slot (and by initialize); read by any
// reader thread.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "VlAgentCommon/Store/StoreTables.h"

namespace VL::Store::StoreImpl {

class TableChanges {
public:
    // Tables the open write changes (or may change); they count at the next version.
    void touch(std::uint32_t tables);
    // Every table counts as changed at the next version (maintenance, a new writer connection).
    void touchEverything();
    // `version` was published; its snapshot was begun between the writer connection's data
    // versions `before` and `after` (nullopt when they could not be read).
    void publish(std::uint32_t version, std::optional<std::int64_t> before, std::optional<std::int64_t> after);
    // A version closed: no reader will ask about it again.
    void forget(std::uint32_t version);
    // The store was terminated or opened again: nothing is known.
    void clear();

    // The latest version up to `version` whose commit changed one of `tables`; two readers
    // that get the same number see the same rows of those tables. 0 when `version` is not a
    // published version.
    std::uint32_t lastChangeOf(std::uint32_t version, std::uint32_t tables) const;

    // PRAGMA data_version of a connection; nullopt when it cannot be read.
    static std::optional<std::int64_t> dataVersion(sqlite3* db);

private:
    using Stamps = std::array<std::uint32_t, kTableCount>;

    mutable std::mutex _mutex;
    std::uint32_t _pending = 0;        // tables touched since the last publication
    bool _everythingPending = true;    // nothing is known before the first publication
    std::optional<std::int64_t> _dataVersion;
    Stamps _last{};                    // per table, the version of its last change
    std::map<std::uint32_t, Stamps> _versions;
};

}  // namespace VL::Store::StoreImpl
