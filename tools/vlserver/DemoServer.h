#pragma once
// The routes of the demonstration management server (program vlserver): enough of the server's
// side for an agent to register, poll its policy, query one file, send its inventory and
// reports. Every request can be kept as a numbered file.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "ScriptedServer.h"

namespace VL::TestServer {

inline constexpr const char* kDemoServerUuid = "5e1f0c2a-7d3b-4c1e-9a8f-0123456789ab";
inline constexpr const char* kServerUuidHeader = "X-VELMX-Server-UUID";

struct DemoOptions {
    std::string serverUuid = kDemoServerUuid;
    // The MIME message served as the policy; none: policy requests get 204.
    std::optional<std::string> policy;
    // Where each request is written as 000001-METHOD.txt, ...; empty: nowhere.
    std::filesystem::path recordDir;
    // The newest this many records are kept, older ones removed: an agent that asks the server
    // about every start of a machine must not fill its disk.
    std::size_t recordLimit = 1000;
    // Of each request's body this much is kept (an inventory of a whole machine is large).
    std::size_t recordBodyLimit = 1 << 20;
};

class DemoServer {
public:
    // Creates `recordDir` when it is set and missing; throws when it cannot.
    explicit DemoServer(DemoOptions options);

    // The answer for one request (safe to call from several connections at once):
    //   HEAD any path                        200
    //   PUT  .../client                      201
    //   POST .../inventory/virtual...        200 and the policy, 204 without one,
    //                                        400 when the body holds no inventory entry
    //   POST .../reports                     204
    //   GET or POST .../<machine>/<user>     200 and the policy, 204 without one
    //   anything else                        404
    // All but 404 carry the server UUID header. A request that cannot be written to the record
    // folder throws (the server answers 500).
    Answer handle(const RecordedRequest& request);

    // The number of requests handled so far.
    unsigned handled() const;

private:
    void record(const RecordedRequest& request);
    Answer withUuid(int status, std::string body = "") const;
    Answer policyAnswer() const;

    DemoOptions _options;
    mutable std::mutex _mutex;
    unsigned _count = 0;
    std::deque<std::filesystem::path> _records;  // oldest first
};

// The path part of a request target: up to "?" or "#".
std::string targetPath(const std::string& target);

}  // namespace VL::TestServer
