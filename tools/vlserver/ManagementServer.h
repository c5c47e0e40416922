#pragma once
// The management server's side of the agent's exchanges, scripted per user, for tests: two
// loopback listeners (the primary one and a second one that a user can be moved to), every
// request recorded with its decoded body, its query and the user it names, and answers chosen
// per user.
//
// How a request is answered, first match wins:
//   1. the user's queue (enqueue(user, ...)), in order; then the queue of every user
//      (enqueue("", ...));
//   2. the user's handler (setHandler(user, ...)), when one is set;
//   3. a request on the primary listener of a user that was moved (UserScript::movedTo):
//      301 with "X-Server-Endpoint-URI";
//   4. the routes, by the user's script (setScript(user, ...), else the default script):
//        HEAD .../<machine>/<user>          pingStatus (200; 406 turns application control off)
//        PUT  .../<machine>/<user>/client   registrationStatus: 201, or 403 with
//                                           "X-Cause-Error-Code" registrationCause
//        GET  .../<machine>/<user>          304 when "If-None-Match" equals the script's eTag
//                                           or "If-Modified-Since" its lastModified (each
//                                           compared only when both sides are set), or when
//                                           there is no policy; else 200 with the policy and
//                                           the validators as "ETag" and "Last-Modified"
//        POST .../<machine>/<user>          client information and inventory: 204 when
//                                           "X-No-Content-If-Match" equals the eTag or there is
//                                           no policy; else 200 as for GET
//        POST .../<machine>/<user>/reports  reportStatus (204)
//        POST .../inventory/virtual...      200 with the virtualPolicy, 404 without one
//        anything else                      404 (without a cause code: the user stays known)
// Every routed answer carries "X-VELMX-Server-UUID" (the script's serverUuid unless empty) and
// the script's extraHeaders (for example "X-Recovery-Action"). Queued and handler answers are
// sent as given, so they can also wait (delayMs), never answer (silent) or close the connection
// without an answer (drop: the agent sees no response, -1). The user is the path segment before
// "client", "reports" or "inventory/virtual", else the last one; the machine the one before it.
//
// Policy bodies are plain MIME text; tests build them with tests/support/PolicyReply.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedServer.h"

namespace VL::TestServer {

inline constexpr const char* kApiPath = "/vlserver/level-0/mime-api/";

struct UserScript {
    std::string serverUuid = "server-uuid";
    std::optional<std::string> policy;  // answer of policy requests; none: 304 / 204
    std::string eTag;                   // sent with a policy, compared with the validators
    std::string lastModified;
    int registrationStatus = 201;
    std::string registrationCause = "ERR-400-403";  // the cause header of a 403
    int pingStatus = 200;
    int reportStatus = 204;
    std::optional<std::string> virtualPolicy;
    // Not empty: the user's requests on the primary listener get 301 with this endpoint.
    std::string movedTo;
    HeaderList extraHeaders;
};

// One request as the server saw it.
struct ServerRequest {
    RecordedRequest request;
    int listener = 0;  // 0 primary, 1 second
    std::string machine, user;
    // "" for the user resource, else "client", "reports" or "inventory/virtual".
    std::string resource;
    std::map<std::string, std::string> query;  // percent-decoded
    int status = 0;                            // the answer's status; 0 for a dropped or silent one
};

// The user, machine and resource a target names (empty when it names no user).
struct TargetUser {
    std::string machine, user, resource;
};
TargetUser targetUser(const std::string& target);
// "a=1&b=%20" as {a: "1", b: " "}; a name without "=" has an empty value.
std::map<std::string, std::string> targetQuery(const std::string& target);

class ManagementServer {
public:
    // Listens on both listeners at once; throws on failure.
    explicit ManagementServer(ServerOptions options = {});
    ManagementServer(const ManagementServer&) = delete;
    ManagementServer& operator=(const ManagementServer&) = delete;

    // "http://127.0.0.1:<port>" and that + kApiPath, of the primary and of the second listener.
    std::string baseUrl() const;
    std::string apiBase() const;
    std::string secondBaseUrl() const;
    std::string secondApiBase() const;

    // The script of users without their own.
    void setDefaultScript(UserScript script);
    void setScript(const std::string& user, UserScript script);
    // The user's script (the default one when it has none).
    UserScript script(const std::string& user) const;
    // Changes the user's script in place (starting from script(user)).
    void editScript(const std::string& user, const std::function<void(UserScript&)>& change);

    void enqueue(const std::string& user, Answer answer);
    void setHandler(const std::string& user, std::function<Answer(const ServerRequest&)> handler);

    // Every answered request of both listeners, in order of answering.
    std::vector<ServerRequest> requests() const;
    std::vector<ServerRequest> requestsOf(const std::string& user) const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
    void clearRequests();

    void stop();

    // Answers for scripts and queues.
    static Answer failure(int status, const std::string& causeCode, const std::string& message = "");

private:
    Answer handle(const RecordedRequest& request, int listener);
    Answer route(const ServerRequest& request, const UserScript& script) const;
    Answer policyAnswer(const UserScript& script, int status) const;

    mutable std::mutex _mutex;
    mutable std::condition_variable _recorded;
    UserScript _defaultScript;
    std::map<std::string, UserScript> _scripts;
    std::map<std::string, std::deque<Answer>> _queues;
    std::map<std::string, std::function<Answer(const ServerRequest&)>> _handlers;
    std::vector<ServerRequest> _requests;
    ScriptedServer _primary;
    ScriptedServer _second;
};

}  // namespace VL::TestServer
