#pragma once
// Shared by the database and store tests: a private agent root (so the database key lives in a
// private registry), captured log lines, and adapters opened on real encrypted files.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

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

inline std::wstring widePath(const std::filesystem::path& p)
{
    return fromUtf8(p.string());
}

}  // namespace VL::Test
