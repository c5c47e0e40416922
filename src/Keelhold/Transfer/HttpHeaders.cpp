/*
 * Parses raw response headers into pairs and answers lookups from them. Calls to parseHeaders()
 * add up in _headers until clear(), so a pair from an earlier call hides a later one of the same
 * name in getValue().
 */
#include "Keelhold/Transfer/HttpHeaders.h"

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <string_view>

namespace VL {

namespace {

std::string_view trimBlanks(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool isStatusLine(std::string_view line)
{
    return line.substr(0, 5) == "HTTP/";
}

} // namespace

std::size_t HttpHeaders::parseHeaders(std::istream& in)
{
    // Pairs below this index came from earlier calls; a later status line cuts the list back to
    // here and leaves them alone.
    const std::size_t before = _headers.size();
    std::string line;
    if (!std::getline(in, line))
        return 0; // the status line, dropped
    while (std::getline(in, line)) {
        std::string_view text = line;
        // std::getline() removes the line feed but leaves the carriage return of a CRLF line end.
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (isStatusLine(text)) {
            _headers.resize(before);
            continue;
        }
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            continue;
        // Only the first colon splits, so "Host: proxy:8080" gives the value "proxy:8080".
        const std::string_view value = trimBlanks(text.substr(colon + 1));
        if (value.empty())
            continue;
        _headers.emplace_back(std::string(text.substr(0, colon)), std::string(value));
    }
    return _headers.size() - before;
}

std::string HttpHeaders::getValue(const std::string& name) const
{
    for (const Header& header : _headers) {
        if (header.first == name)
            return header.second;
    }
    return {};
}

void HttpHeaders::displayAllHeaders() const
{
    VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::HTTP, L"- Header Information");
    for (const Header& header : _headers) {
        const std::string joined = header.first + ": " + header.second;
        VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::HTTP, L"  > %S", joined);
    }
}

} // namespace VL
