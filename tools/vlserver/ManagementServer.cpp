/*
 * Plays a scripted management server for tests. Both listeners feed one handler, which parses the
 * target into user, machine, resource and query, picks an answer from a queue, a callback or the
 * routes, and records the request with the resulting status. Tests change scripts, queues and
 * callbacks from other threads while requests arrive, so one mutex guards all that state; it is
 * released while an answer is computed.
 */
#include "ManagementServer.h"

#include "DemoServer.h"

namespace VL::TestServer {

namespace {

// Empty segments are dropped, so "/a//b/" gives "a" and "b", and a trailing slash does not shift
// the positions that targetUser counts from the end.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::size_t stop = end == std::string::npos ? path.size() : end;
        if (stop > start) parts.push_back(path.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes 4 * 16 + 1 = 65, "A", and "+" becomes a space. A "%" without two hexadecimal
// digits after it is kept as it stands.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Both set and equal: an empty validator never matches.
bool matches(const std::string& sent, const std::string& known) { return !sent.empty() && sent == known; }

}  // namespace

// Counts from the end, so the prefix before the machine can have any length: in
// "/vlserver/level-0/mime-api/m1/u1/reports" the six segments put the user at index 4, "u1", and
// the machine at 3, "m1". Names are not percent-decoded, so scripts, queues and handlers must be
// keyed by the user exactly as it appears in the address.
TargetUser targetUser(const std::string& target) {
    const std::vector<std::string> parts = segments(targetPath(target));
    std::size_t userAt = parts.size();
    TargetUser found;
    // The minimum sizes leave room for a machine and a user before the suffix. A shorter path
    // falls through to the plain form: "/m1/client" names the user "client".
    if (parts.size() >= 4 && parts[parts.size() - 2] == "inventory" && parts.back() == "virtual") {
        found.resource = "inventory/virtual";
        userAt = parts.size() - 3;
    } else if (parts.size() >= 3 && (parts.back() == "client" || parts.back() == "reports")) {
        found.resource = parts.back();
        userAt = parts.size() - 2;
    } else if (parts.size() >= 2) {
        userAt = parts.size() - 1;
    }
    if (userAt >= parts.size() || userAt == 0) return {};
    found.user = parts[userAt];
    found.machine = parts[userAt - 1];
    return found;
}

std::map<std::string, std::string> targetQuery(const std::string& target) {
    std::map<std::string, std::string> query;
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos) return query;
    // In "/p?a=1#x" the marks are at 2 and 6, so 6 - 2 - 1 = 3 characters remain, "a=1". Without a
    // "#" the count is huge and substr stops at the end of the target.
    const std::string text = target.substr(mark + 1, target.find('#', mark) - mark - 1);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            // Only the first "=" splits, so "a=b=c" gives "b=c" for "a"; a repeated name keeps its
            // last value. Decoding comes after the split, so an encoded "&" or "=" stays part of
            // its name or value.
            query[percentDecoded(pair.substr(0, equals))] =
                equals == std::string::npos ? "" : percentDecoded(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return query;
}

// The two callbacks differ only in the listener number, which route() needs for moved users. They
// hold `this`, so the object must stay at its address.
ManagementServer::ManagementServer(ServerOptions options) : _primary(options), _second(options) {
    _primary.setHandler([this](const RecordedRequest& request) { return handle(request, 0); });
    _second.setHandler([this](const RecordedRequest& request) { return handle(request, 1); });
}

std::string ManagementServer::baseUrl() const { return _primary.baseUrl(); }
std::string ManagementServer::apiBase() const { return _primary.baseUrl() + kApiPath; }
std::string ManagementServer::secondBaseUrl() const { return _second.baseUrl(); }
std::string ManagementServer::secondApiBase() const { return _second.baseUrl() + kApiPath; }

void ManagementServer::setDefaultScript(UserScript script) {
    std::lock_guard lock(_mutex);
    _defaultScript = std::move(script);
}

void ManagementServer::setScript(const std::string& user, UserScript script) {
    std::lock_guard lock(_mutex);
    _scripts[user] = std::move(script);
}

UserScript ManagementServer::script(const std::string& user) const {
    std::lock_guard lock(_mutex);
    const auto it = _scripts.find(user);
    return it == _scripts.end() ? _defaultScript : it->second;
}

void ManagementServer::editScript(const std::string& user, const std::function<void(UserScript&)>& change) {
    std::lock_guard lock(_mutex);
    auto it = _scripts.find(user);
    // The first edit gives the user a copy of the default script; later calls of setDefaultScript
    // no longer reach that user.
    if (it == _scripts.end()) it = _scripts.emplace(user, _defaultScript).first;
    // Runs with the mutex held, so `change` must not call back into this server: the mutex is not
    // recursive and the call would block.
    change(it->second);
}

void ManagementServer::enqueue(const std::string& user, Answer answer) {
    std::lock_guard lock(_mutex);
    _queues[user].push_back(std::move(answer));
}

void ManagementServer::setHandler(const std::string& user, std::function<Answer(const ServerRequest&)> handler) {
    std::lock_guard lock(_mutex);
    _handlers[user] = std::move(handler);
}

std::vector<ServerRequest> ManagementServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

std::vector<ServerRequest> ManagementServer::requestsOf(const std::string& user) const {
    std::vector<ServerRequest> found;
    // requests() returns a copy, so moving elements out of it leaves the recorded ones intact, and
    // the lock is not held while filtering.
    for (ServerRequest& request : requests()) {
        if (request.user == user) found.push_back(std::move(request));
    }
    return found;
}

bool ManagementServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(_mutex);
    // Compares with the requests held now, not with those that arrive after the call; after
    // clearRequests the count starts from zero. Gives false when the limit passes first.
    return _recorded.wait_for(lock, limit, [&] { return _requests.size() >= count; });
}

void ManagementServer::clearRequests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
}

void ManagementServer::stop() {
    _primary.stop();
    _second.stop();
}

Answer ManagementServer::failure(int status, const std::string& causeCode, const std::string& message) {
    Answer answer;
    answer.status = status;
    if (!causeCode.empty()) answer.headers.emplace_back("X-Cause-Error-Code", causeCode);
    if (!message.empty()) answer.headers.emplace_back("X-Cause-Message", message);
    return answer;
}

// Works in three phases: under the lock it takes a queued answer and copies the handler and
// script, without the lock it computes the answer, and under the lock again it records the
// request.
Answer ManagementServer::handle(const RecordedRequest& recorded, int listener) {
    ServerRequest request;
    request.request = recorded;
    request.listener = listener;
    const TargetUser target = targetUser(recorded.target);
    request.machine = target.machine;
    request.user = target.user;
    request.resource = target.resource;
    request.query = targetQuery(recorded.target);

    std::optional<Answer> answer;
    std::function<Answer(const ServerRequest&)> handler;
    UserScript script;
    {
        std::lock_guard lock(_mutex);
        // The user's own queue goes first. Once an answer is found, the other queue is left
        // untouched, so one request uses up at most one queued answer, also when the user is empty
        // and both names are the same.
        for (const std::string& queue : {request.user, std::string()}) {
            auto it = _queues.find(queue);
            if (answer || it == _queues.end() || it->second.empty()) continue;
            answer = std::move(it->second.front());
            it->second.pop_front();
        }
        if (const auto it = _handlers.find(request.user); it != _handlers.end()) handler = it->second;
        const auto it = _scripts.find(request.user);
        // A copy, so that a script changed meanwhile affects later requests but not the answer
        // being built.
        script = it == _scripts.end() ? _defaultScript : it->second;
    }
    // The handler runs without the lock: it may read the recorded requests or change scripts.
    if (!answer && handler) answer = handler(request);
    if (!answer) answer = route(request, script);

    request.status = answer->silent || answer->drop ? 0 : answer->status;
    {
        std::lock_guard lock(_mutex);
        // Recorded only once the status is known, so a test woken by waitForRequests can read it.
        // The answer itself is returned after this, so the client may not have received it yet.
        _requests.push_back(std::move(request));
    }
    _recorded.notify_all();
    return *answer;
}

Answer ManagementServer::policyAnswer(const UserScript& script, int status) const {
    Answer answer;
    answer.status = status;
    // Body and validators go out only with a 200; the 304 and 204 of an unchanged policy stay
    // bare.
    if (status == 200 && script.policy) {
        answer.body = *script.policy;
        if (!script.eTag.empty()) answer.headers.emplace_back("ETag", script.eTag);
        if (!script.lastModified.empty()) answer.headers.emplace_back("Last-Modified", script.lastModified);
    }
    return answer;
}

// The order of the branches matters: a missing user is refused first, and a move overrides every
// route. All branches fall through to the end, so errors and redirects also get the common
// headers.
Answer ManagementServer::route(const ServerRequest& request, const UserScript& script) const {
    const RecordedRequest& http = request.request;
    Answer answer;
    if (request.user.empty()) {
        answer = failure(404, "", "no user in the address");
    } else if (request.listener == 0 && !script.movedTo.empty()) {
        answer.status = 301;
        answer.headers.emplace_back("X-Server-Endpoint-URI", script.movedTo);
    } else if (http.method == "HEAD" && request.resource.empty()) {
        answer.status = script.pingStatus;
    } else if (http.method == "PUT" && request.resource == "client") {
        answer.status = script.registrationStatus;
        if (answer.status == 403) answer.headers.emplace_back("X-Cause-Error-Code", script.registrationCause);
    } else if (http.method == "GET" && request.resource.empty()) {
        // Either validator is enough for a 304, even when the other one differs.
        const bool unchanged = !script.policy || matches(http.header("If-None-Match"), script.eTag) ||
                               matches(http.header("If-Modified-Since"), script.lastModified);
        answer = policyAnswer(script, unchanged ? 304 : 200);
    } else if (http.method == "POST" && request.resource.empty()) {
        const bool unchanged = !script.policy || matches(http.header("X-No-Content-If-Match"), script.eTag);
        answer = policyAnswer(script, unchanged ? 204 : 200);
    } else if (http.method == "POST" && request.resource == "reports") {
        answer.status = script.reportStatus;
    } else if (http.method == "POST" && request.resource == "inventory/virtual") {
        if (script.virtualPolicy) {
            answer.body = *script.virtualPolicy;
        } else {
            answer = failure(404, "", "no answer for the file");
        }
    } else {
        answer = failure(404, "", "no such route");
    }
    if (!script.serverUuid.empty()) answer.headers.emplace_back(kServerUuidHeader, script.serverUuid);
    for (const auto& header : script.extraHeaders) answer.headers.push_back(header);
    return answer;
}

}  // namespace VL::TestServer
