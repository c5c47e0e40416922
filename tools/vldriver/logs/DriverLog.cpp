/*
 * Hands each warning and error to standard error, to syslog and, once toFile has succeeded, to a
 * log file. The text is escaped before it reaches them, so a message cannot break its line. One
 * process-wide set of sinks under one mutex keeps messages from different threads in the same
 * order everywhere. Notes go to standard error alone, without the lock.
 */
#include "DriverLog.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "LogFile.h"
#include "SyslogSocket.h"

namespace VlDriver {

namespace {

struct Sinks {
    std::mutex mutex;
    std::unique_ptr<LogFile> file;
    SyslogSocket syslog;
};

Sinks& sinks() {
    // Never destroyed: a thread that still logs while the process ends finds it alive.
    static Sinks* const all = new Sinks;
    return *all;
}

void toStandardError(const std::string& line) {
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
}

// "2026-12-16 12:58:04.123 " in local time.
std::string stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Only the part within the second: 1500 ms since the epoch leaves 500, printed as ".500".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[48] = {};
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03d ", static_cast<int>(millis));
    return text;
}

void emit(int priority, const char* level, const std::string& raw) {
    const std::string text = DriverLog::escape(raw);
    Sinks& all = sinks();
    std::lock_guard lock(all.mutex);
    toStandardError("vldriver: " + std::string(level) + " " + text + "\n");
    all.syslog.send(priority, std::string(level) + " " + text);
    if (!all.file) return;
    std::string failure;
    // A failed write is told to the other two sinks directly: going through warn would lock the
    // mutex this thread already holds.
    if (!all.file->write(stamp() + level + " " + text + "\n", failure)) {
        failure = DriverLog::escape(failure);
        toStandardError("vldriver: WARN " + failure + "\n");
        all.syslog.send(LOG_WARNING, "WARN " + failure);
    }
}

}  // namespace

bool DriverLog::toFile(const std::string& path, std::uint64_t maxBytes, std::string& error) {
    auto file = std::make_unique<LogFile>(path, maxBytes);
    // Opened before the swap, so a failure leaves the file in use, if there is one, as it was.
    if (!file->open(error)) return false;
    Sinks& all = sinks();
    std::lock_guard lock(all.mutex);
    all.file = std::move(file);
    return true;
}

void DriverLog::warn(const std::string& text) { emit(LOG_WARNING, "WARN", text); }

void DriverLog::error(const std::string& text) { emit(LOG_ERR, "ERROR", text); }

void DriverLog::note(const std::string& text) { toStandardError("vldriver: " + escape(text) + "\n"); }

std::string DriverLog::escape(const std::string& text) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Doubled, so that a backslash in the text cannot pass for the start of an escaped byte.
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            // High half first: a newline, 0x0a, becomes \x0a. Bytes from 0x7f up are written this
            // way too, so UTF-8 letters come out as several escapes.
            out += Hex[byte >> 4];
            out += Hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace VlDriver
