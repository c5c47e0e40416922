#pragma once
// Reading the service's log as it grows: the time stamps of marker lines written after a point.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ServiceStart {

using TimePoint = std::chrono::system_clock::time_point;

// The time of a log line's prefix "[YYYY-Mon-DD HH:MM:SS.ffffff]" (local time); nullopt for a
// line without one.
std::optional<TimePoint> lineTime(const std::string& line);

// A log file read from a remembered size on: what the service wrote since mark().
class LogTail {
public:
    explicit LogTail(std::filesystem::path file) : _file(std::move(file)) {}
    // Remembers the current end of the file.
    void mark();
    // The time of the first line after the mark that contains `text`. A file that shrank was
    // begun anew (rotated) and is read from its start.
    std::optional<TimePoint> find(const std::string& text) const;
    // How many lines after the mark contain `text`.
    int count(const std::string& text) const;

private:
    std::string sinceMark() const;

    std::filesystem::path _file;
    std::uintmax_t _mark = 0;
};

}  // namespace ServiceStart
