#pragma once
// One prepared statement, finalised (or given back to its connection's cache) when it goes out
// of scope, on every path.
#include <sqlite3.h>

#include <string>

#include "VlAgentCommon/DBAdapter/inline/StatementCache.h"

namespace VL::DBAdapter::DBAdapterImpl {

class Statement {
public:
    Statement() = default;
    ~Statement() { finalize(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The result of sqlite3_prepare_v2 on the whole text; get() stays null for a text that
    // holds no statement.
    int prepare(sqlite3* db, const char* sql)
    {
        finalize();
        return sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr);
    }
    // As prepare, but taken from `cache` and given back to it afterwards.
    int prepare(sqlite3* db, const char* sql, StatementCache& cache)
    {
        finalize();
        int rc = SQLITE_OK;
        _stmt = cache.take(db, sql, rc);
        if (_stmt != nullptr) {
            _cache = &cache;
            _sql = sql;
        }
        return rc;
    }
    void finalize()
    {
        if (_stmt != nullptr) {
            if (_cache != nullptr) {
                _cache->give(_sql.c_str(), _stmt);
            } else {
                sqlite3_finalize(_stmt);
            }
            _stmt = nullptr;
            _cache = nullptr;
        }
    }
    sqlite3_stmt* get() const { return _stmt; }

private:
    sqlite3_stmt* _stmt = nullptr;
    StatementCache* _cache = nullptr;
    std::string _sql;
};

}  // namespace VL::DBAdapter::DBAdapterImpl
