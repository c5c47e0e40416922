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
#include "support/TempDir.h"

namespace VL::Test {

// Every log line while alive (through the debugger-output mirror).
class LogCapture {
public:
    LogCapture()
    {
        setDebugOutputSink([this](const std::wstring& line) {
            std::lock_guard<std::mutex> lock(_mutex);
            _lines.push_back(line);
        });
        setDebugSwitch(true);
    }
    ~LogCapture()
    {
        setDebugSwitch(false);
        setDebugOutputSink({});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::wstring> lines() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    // Lines holding `text` (and the level tag "[LEVEL" when given).
    std::vector<std::wstring> find(const std::wstring& text, const std::wstring& level = L"") const
    {
        std::vector<std::wstring> out;
        for (const std::wstring& line : lines()) {
            if (line.find(text) != std::wstring::npos && (level.empty() || line.find(L"[" + level) != std::wstring::npos)) {
                out.push_back(line);
            }
        }
        return out;
    }
    bool has(const std::wstring& text, const std::wstring& level = L"") const { return !find(text, level).empty(); }
    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::wstring> _lines;
};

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
