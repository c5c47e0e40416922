#pragma once
// The log lines written while the object lives, through the logger's debug output (which the
// object switches on), for tests that check what a component logged.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Test {

class LogLines {
public:
    LogLines()
    {
        setDebugOutputSink([this](const std::wstring& line) {
            std::lock_guard lock(_mutex);
            _lines.push_back(line);
        });
        setDebugSwitch(true);
    }
    ~LogLines()
    {
        setDebugSwitch(false);
        setDebugOutputSink({});
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Every line so far, emptying the record.
    std::vector<std::wstring> take()
    {
        std::lock_guard lock(_mutex);
        return std::exchange(_lines, {});
    }
    // Every line so far, keeping the record.
    std::vector<std::wstring> lines() const
    {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    void clear()
    {
        std::lock_guard lock(_mutex);
        _lines.clear();
    }
    // The lines that contain `text`, without taking them.
    std::vector<std::wstring> matching(const std::wstring& text) const { return find(text); }
    // Lines that contain `text`, and "[" + `level` when a level is given.
    std::vector<std::wstring> find(const std::wstring& text, const std::wstring& level = L"") const
    {
        std::vector<std::wstring> found;
        for (const auto& line : lines())
            if (line.find(text) != std::wstring::npos && (level.empty() || line.find(L"[" + level) != std::wstring::npos))
                found.push_back(line);
        return found;
    }
    std::size_t count(const std::wstring& text, const std::wstring& level = L"") const { return find(text, level).size(); }
    bool has(const std::wstring& text, const std::wstring& level = L"") const { return count(text, level) > 0; }
    // Waits (at most `limit`) for a line that contains `text`.
    bool waitFor(const std::wstring& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (has(text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::wstring> _lines;
};

}  // namespace VL::Test
