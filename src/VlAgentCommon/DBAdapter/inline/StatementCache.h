#pragma once
// Prepared statements of one connection kept for reuse, by their text: preparing a select of a
// wide record costs more than reading its row. Readers of one version share the connection, so
// a statement in use is taken out; a second user of the same text gets one of its own.
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace VL::DBAdapter::DBAdapterImpl {

class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache() { clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // A kept statement of `sql`, or a new one (the result of sqlite3_prepare_v2 in `rc`; null
    // for a text that holds no statement).
    sqlite3_stmt* take(sqlite3* db, const char* sql, int& rc)
    {
        {
            std::lock_guard lock(_mutex);
            auto it = _idle.find(sql);
            if (it != _idle.end()) {
                sqlite3_stmt* stmt = it->second;
                _idle.erase(it);
                rc = SQLITE_OK;
                return stmt;
            }
        }
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK && stmt != nullptr) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
        return stmt;
    }

    // Back after use: reset, bindings cleared, kept (a few per text; more are finalised).
    void give(const char* sql, sqlite3_stmt* stmt)
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        {
            std::lock_guard lock(_mutex);
            if (_idle.count(sql) < MaxIdlePerText) {
                _idle.emplace(sql, stmt);
                return;
            }
        }
        sqlite3_finalize(stmt);
    }

    // Finalises every kept statement (before the connection closes).
    void clear()
    {
        std::lock_guard lock(_mutex);
        for (auto& [sql, stmt] : _idle) sqlite3_finalize(stmt);
        _idle.clear();
    }

private:
    static constexpr std::size_t MaxIdlePerText = 8;
    std::mutex _mutex;
    std::unordered_multimap<std::string, sqlite3_stmt*> _idle;
};

}  // namespace VL::DBAdapter::DBAdapterImpl
