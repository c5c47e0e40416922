/*
 * Searches the text a log gained since a remembered size. mark() stores that size; find() and
 * count() each reread from there to the present end and leave the mark unmoved, so they can be
 * polled. find() hands its matching line to lineTime.
 */
#include "LogTimes.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ServiceStart {

std::optional<TimePoint> lineTime(const std::string& line) {
    if (line.size() < 2 || line[0] != '[') return std::nullopt;
    const auto close = line.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string stamp = line.substr(1, close - 1);
    std::tm tm{};
    const char* rest = ::strptime(stamp.c_str(), "%Y-%b-%d %H:%M:%S", &tm);
    if (!rest) return std::nullopt;
    long micros = 0;
    if (*rest == '.') {
        const std::string digits = std::string(rest + 1).substr(0, 6);
        micros = std::stol(digits);
        // Scales a short fraction to microseconds: ".25" gives 25, then four multiplications make
        // 250000.
        for (std::size_t i = digits.size(); i < 6; ++i) micros *= 10;
    }
    // Lets mktime work out daylight saving; the zero from tm{} would declare standard time.
    tm.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&tm);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

void LogTail::mark() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(_file, ec);
    // A file without a readable size, such as one not yet created, is later read from its start.
    _mark = ec ? 0 : size;
}

std::string LogTail::sinceMark() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(_file, ec);
    std::ifstream in(_file, std::ios::binary);
    // Only what came after the mark is read: the wait polls a log that may be megabytes long.
    if (!ec && size >= _mark) in.seekg(static_cast<std::streamoff>(_mark));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<TimePoint> LogTail::find(const std::string& text) const {
    std::istringstream lines(sinceMark());
    for (std::string line; std::getline(lines, line);) {
        // The first match decides, even when its stamp yields nullopt.
        if (line.find(text) != std::string::npos) return lineTime(line);
    }
    return std::nullopt;
}

int LogTail::count(const std::string& text) const {
    std::istringstream lines(sinceMark());
    int n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace ServiceStart
