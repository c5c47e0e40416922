/*
 * Answers an agent from fixed options: each request is recorded first, then matched by method and
 * path against an ordered chain of routes, and every user gets the same policy. The mutex covers
 * the counter and the record files; routing only reads options that stay unchanged after
 * construction, so it runs without the lock.
 */
#include "DemoServer.h"

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "MimeParts.h"

namespace VL::TestServer {

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// At least two non-empty segments and no trailing "/": .../<machine>/<user>.
bool isUserResource(const std::string& path) {
    // "/m/u" passes: the last slash is at 2, the one before at 0, and the gap of 2 leaves room for
    // a segment. "//u" has a gap of 1 and "/u" no second slash, so both fail.
    if (path.empty() || path.back() == '/') return false;
    const auto last = path.rfind('/');
    if (last == std::string::npos || last == 0) return false;
    const auto before = path.rfind('/', last - 1);
    return before != std::string::npos && last - before > 1;
}

// The query names its file in a part of this type.
constexpr const char* kInventoryEntryType = "multipart/x-vlmx-client-inventory-entry";

bool holdsInventoryEntry(const std::string& body) {
    for (const MimePart& part : mimeLeafParts(body)) {
        if (mimeMediaType(part.header("Content-Type")) == kInventoryEntryType) return true;
    }
    return false;
}

}  // namespace

std::string targetPath(const std::string& target) {
    return target.substr(0, target.find_first_of("?#"));
}

DemoServer::DemoServer(DemoOptions options) : _options(std::move(options)) {
    if (!_options.recordDir.empty()) std::filesystem::create_directories(_options.recordDir);
}

unsigned DemoServer::handled() const {
    std::lock_guard lock(_mutex);
    return _count;
}

void DemoServer::record(const RecordedRequest& request) {
    std::lock_guard lock(_mutex);
    // Counted before the early return, so handled() also works without a record folder. The number
    // is part of the file name, and the lock keeps it unique among concurrent requests.
    ++_count;
    if (_options.recordDir.empty()) return;
    char name[64];
    std::snprintf(name, sizeof name, "%06u-", _count);
    // The method comes from the client: keep only letters in the file name.
    std::string method;
    for (const char c : request.method) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) method += c;
    }
    const std::filesystem::path path = _options.recordDir / (name + method + ".txt");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << request.method << ' ' << request.target << ' ' << request.version << "\r\n";
    for (const auto& [key, value] : request.headers) out << key << ": " << value << "\r\n";
    out << "\r\n";
    if (request.body.size() <= _options.recordBodyLimit) {
        out << request.body;
    } else {
        // With a limit of 1000, a body of 1200 bytes is cut after 1000 and the note says 200 more
        // bytes.
        out.write(request.body.data(), static_cast<std::streamsize>(_options.recordBodyLimit));
        out << "\r\n[" << request.body.size() - _options.recordBodyLimit << " more bytes not kept]\r\n";
    }
    // Closing flushes the buffer, so a write that fails only then still shows in the check that
    // follows.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    _records.push_back(path);
    // The floor of 1 keeps the file just written even when the limit is 0. Removal errors are
    // ignored: an old file that is already gone must not fail the current request.
    while (_records.size() > std::max<std::size_t>(_options.recordLimit, 1)) {
        std::error_code ignored;
        std::filesystem::remove(_records.front(), ignored);
        _records.pop_front();
    }
}

Answer DemoServer::withUuid(int status, std::string body) const {
    Answer answer;
    answer.status = status;
    answer.headers = {{kServerUuidHeader, _options.serverUuid}};
    answer.body = std::move(body);
    return answer;
}

Answer DemoServer::policyAnswer() const {
    if (!_options.policy) return withUuid(204);
    return withUuid(200, *_options.policy);
}

Answer DemoServer::handle(const RecordedRequest& request) {
    record(request);
    const std::string path = targetPath(request.target);
    const std::string& method = request.method;
    if (method == "HEAD") return withUuid(200);
    if (method == "PUT" && endsWith(path, "/client")) return withUuid(201);
    // Must come before the user resource test: ".../inventory/virtual" also ends in two non-empty
    // segments and would get the policy without the body check. The same holds for ".../reports"
    // below.
    if (method == "POST" && path.find("/inventory/virtual") != std::string::npos) {
        if (!holdsInventoryEntry(request.body)) return withUuid(400, "no inventory entry in the query\n");
        return policyAnswer();
    }
    if (method == "POST" && endsWith(path, "/reports")) return withUuid(204);
    if ((method == "GET" || method == "POST") && isUserResource(path)) return policyAnswer();
    Answer missing;
    missing.status = 404;
    return missing;
}

}  // namespace VL::TestServer
