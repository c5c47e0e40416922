#pragma once
// A scripted HTTP/1.1 server on the loopback address, standing in for the management server in
// tests: real sockets, plain or TLS, keep-alive, every request recorded with its body decoded
// (chunked and gzip), answers taken from a queue and then from a handler. Never a proxy: CONNECT
// is refused with 405.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace VL::TestServer {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 200;
    HeaderList headers;
    std::string body;
    int delayMs = 0;
    bool silent = false;    // accept the request, never answer (until stop)
    bool drop = false;      // close the connection at once without an answer
    bool gzipBody = false;  // send body gzip-encoded with Content-Encoding: gzip
    bool close = false;
};

struct RecordedRequest {
    std::string method, target, version;
    HeaderList headers;
    std::string rawBody;  // as on the wire after de-chunking
    std::string body;     // gunzipped when Content-Encoding: gzip
    bool chunked = false;
    bool tls = false;
    std::string alpn;  // "" when none negotiated
    std::string header(const std::string& name) const;  // case-insensitive, first, "" if none
};

struct ServerOptions {
    std::string host = "127.0.0.1";  // numeric: "127.0.0.1", "::1"
    std::uint16_t port = 0;
    std::string certFile, keyFile;  // both set: TLS (ALPN offers h2 and http/1.1)
};

class ScriptedServer {
public:
    explicit ScriptedServer(ServerOptions = {});  // listens at once; throws on failure
    ~ScriptedServer();                            // stops, joins every thread
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const;
    std::string baseUrl() const;  // "http(s)://127.0.0.1:<port>"
    // The handler runs on the connection's thread, for several connections at once; one that
    // throws answers 500.
    void setHandler(std::function<Answer(const RecordedRequest&)>);  // default: 404
    void enqueue(Answer);  // answered first, in order, before the handler
    // Every request read whole, in arrival order, also those answered silently or not at all.
    std::vector<RecordedRequest> requests() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
    void stop();

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace VL::TestServer
