#pragma once
// The header fields of one server response as name/value pairs, in the order received. Names
// are kept exactly as sent; lookups compare them exactly (case-sensitive), the first match wins.
#include <cstddef>
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace VL {

class HttpHeaders {
public:
    using Header = std::pair<std::string, std::string>;

    // Reads the raw header text (status line first) line by line and appends every
    // "name: value" pair with a non-empty value; a line without a colon is skipped. A later
    // status line (a redirect or "100 Continue" before the final answer) drops the pairs this
    // call added so far, so the last response's headers are the ones kept. Returns how many
    // pairs were added.
    std::size_t parseHeaders(std::istream& in);

    // The value of the first pair named exactly `name`, or "".
    std::string getValue(const std::string& name) const;

    // Logs the list at DEBUG level.
    void displayAllHeaders() const;

    const std::vector<Header>& getHeaders() const { return _headers; }
    std::size_t size() const { return _headers.size(); }
    bool empty() const { return _headers.empty(); }
    void clear() { _headers.clear(); }

private:
    std::vector<Header> _headers;
};

} // namespace VL
