#pragma once
// Shared by the database and store tests: a private agent root (so the database key lives in a
// private registry), captured log lines, and adapters opened on real encrypted files.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "VlAgentCommon/DBAdapter/DatabaseKey.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

namespace VL::Test {

// Every log line while alive (the store tests' name for it).
using LogCapture = LogLines;

// Raw SQL on an open adapter's handle, for looking at what was stored.
inline std::string rawText(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<prepare failed>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            out = text != nullptr ? reinterpret_cast<const char*>(text) : "<NULL>";
        } else {
            out = "<no row>";
        }
    }
    sqlite3_finalize(stmt);
    return out;
}

inline int rawExec(sqlite3* db, const std::string& sql)
{
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// Raw SQL on a database file through a connection of its own, keyed as the agent keys the file;
// SQLITE_OK or the failure's code, with SQLite's message in `error`.
inline int rawExecOnFile(const std::filesystem::path& file, const std::string& sql, std::string* error = nullptr)
{
    sqlite3* db = nullptr;
    const std::string key = VL::DBAdapter::obtainDatabaseKey(file).passphrase;
    int rc = sqlite3_open(file.c_str(), &db);
    if (rc == SQLITE_OK) rc = sqlite3_key(db, key.data(), static_cast<int>(key.size()));
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA kdf_iter = 4000;", nullptr, nullptr, nullptr);
    char* message = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (error != nullptr) *error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    sqlite3_close(db);
    return rc;
}

inline std::wstring widePath(const std::filesystem::path& p)
{
    return fromUtf8(p.string());
}

}  // namespace VL::Test
