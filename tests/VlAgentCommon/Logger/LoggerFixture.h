/*
 * Wraps the process-wide Logger for tests: SetUp and TearDown both reset it together with the
 * debugger switch and sink, because these outlive a single test. A test picks its zone and clock
 * first, then calls init, logs, and reads the result back from the log file or from the captured
 * debugger text. Both readers drop the background threads' lines, so expected counts depend on the
 * test's own calls.
 */
#pragma once
// A Logger writing into a private folder, with the debugger output captured and the time zone
// and clock fixed per test.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "support/TempDir.h"

namespace VL::Test {

class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::instance().resetForTests();
        setDebugSwitch(false);
        setDebugOutputSink([this](const std::wstring& text) {
            std::lock_guard<std::mutex> lock(_debugMutex);
            _debug.push_back(text);
        });
        setTimeZone("UTC0");
        Logger::instance().setStem(L"Keelhold");
    }

    void TearDown() override {
        // The reset comes first so that no Logger thread reads the clock while it changes below.
        // The sink must go too, since it captures this and would outlive the fixture's mutex and
        // vector.
        Logger::instance().resetForTests();
        setDebugSwitch(false);
        setDebugOutputSink({});
        VL::Platform::Clock::setCurrent(nullptr);
        _tz.reset();
        tzset();
    }

    // The old override ends before the new one begins, so two never overlap on TZ. Without tzset
    // the C library could go on using the former zone.
    void setTimeZone(const char* tz) {
        _tz.reset();
        _tz.emplace("TZ", tz);
        tzset();
    }

    // 2016-07-15 08:00:01 UTC plus the given microseconds, as the process-wide clock.
    static void fixClock(std::int64_t seconds = 1468569601, std::int64_t micros = 0) {
        VL::Platform::Clock::setCurrent(std::make_shared<VL::Platform::FixedClock>(
            std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micros))));
    }

    void init(const std::wstring& level = L"INFO", int maxSizeMegabytes = 5, int keepDays = 14) {
        LoggerSettings settings;
        // The setting ends in a backslash although the path has forward slashes; the file still
        // lands directly in _dir, where logFile looks for it.
        settings.logFolder = fromUtf8(_dir.path().string()) + L"\\";
        // The stem given to setStem decides the file's name, so this one must not show up
        // anywhere.
        settings.logFileName = L"ignored.log";
        settings.level = level;
        settings.maxSizeMegabytes = maxSizeMegabytes;
        settings.keepDays = keepDays;
        Logger::instance().Init(settings);
    }

    std::filesystem::path logFile() const { return _dir.path() / "Keelhold.log"; }

    static std::string readFile(const std::filesystem::path& path) {
        // A missing file reads as an empty text. Binary mode leaves the CR LF pairs for splitLines
        // and allows byte-for-byte comparison with an archive.
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    static std::string gunzip(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        // Filters are pushed before the source: the file stream comes last and completes the
        // chain.
        boost::iostreams::filtering_istream gz;
        gz.push(boost::iostreams::gzip_decompressor());
        gz.push(in);
        std::stringstream out;
        boost::iostreams::copy(gz, out);
        return out.str();
    }

    // Lines of a text with CR LF ends; a trailing piece without its line end is reported too.
    static std::vector<std::string> splitLines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) {
                // "a\r\nb" gives "a" and "b<no line end>", so a half-written line can't pass for a
                // whole one.
                lines.push_back(text.substr(pos) + "<no line end>");
                break;
            }
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines;
    }

    // The log file's lines without those of the purge and archiving threads, which come at
    // times of their own.
    std::vector<std::string> fileLines() const {
        std::vector<std::string> lines;
        for (auto& line : splitLines(readFile(logFile()))) {
            // The match includes the spaces and bracket before the function name, so a message
            // that merely mentions RunPurge stays.
            if (line.find("  [RunPurge][") == std::string::npos && line.find("  [AggregateLog][") == std::string::npos) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    // The order is whatever the directory yields; sort the names before comparing several.
    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(_dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The debugger output, without the background threads' lines like fileLines.
    std::vector<std::wstring> debugOutput() {
        std::lock_guard<std::mutex> lock(_debugMutex);
        std::vector<std::wstring> out;
        for (const auto& text : _debug) {
            if (text.find(L"  [RunPurge][") == std::wstring::npos && text.find(L"  [AggregateLog][") == std::wstring::npos) {
                out.push_back(text);
            }
        }
        return out;
    }

    TempDir _dir;

private:
    std::optional<ScopedEnv> _tz;
    // Guards _debug, which Logger threads may extend through the sink while a test copies it.
    std::mutex _debugMutex;
    std::vector<std::wstring> _debug;
};

}  // namespace VL::Test
