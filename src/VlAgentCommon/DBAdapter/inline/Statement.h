#pragma once
// One prepared statement, finalised when it goes out of scope, on every path.
#include <sqlite3.h>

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
    void finalize()
    {
        if (_stmt != nullptr) {
            sqlite3_finalize(_stmt);
            _stmt = nullptr;
        }
    }
    sqlite3_stmt* get() const { return _stmt; }

private:
    sqlite3_stmt* _stmt = nullptr;
};

}  // namespace VL::DBAdapter::DBAdapterImpl
