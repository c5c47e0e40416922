/*
 * An HTTP server for tests that records the requests it gets and answers them from a script. The
 * constructor binds the socket and starts the acceptor thread, which gives each accepted
 * connection a worker thread running serve, up to a limit. serve reads a request, records it,
 * takes an answer from the queue or else the handler, and sends, delays or withholds it as the
 * answer says. The threads share State, whose `mutex` guards the script and the recorded requests.
 * stop makes `wake` readable, which ends the waits, and then joins the threads; the destructor
 * calls it.
 */
#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Gzip.h"
#include "Platform/File/UniqueFd.h"
#include "RequestReader.h"
#include "ResponseText.h"
#include "Stream.h"
#include "TlsContext.h"

namespace VL::TestServer {

using VL::Platform::UniqueFd;

namespace {

// Connections served at once; more are closed at accept.
constexpr std::size_t kMaxConnections = 64;
// Bodies up to this size leave in one write with their head.
constexpr std::size_t kJoinedBodyBytes = 64 * 1024;

Answer plainAnswer(int status) {
    Answer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "text/plain"}};
    answer.body = std::string(reasonText(status)) + "\n";
    return answer;
}

bool clientWantsClose(const RecordedRequest& request) {
    const std::string connection = request.header("Connection");
    if (headerListHas(connection, "close")) return true;
    // HTTP/1.1 connections stay open by default, while HTTP/1.0 ones close unless the client asks
    // for keep-alive.
    return request.version == "HTTP/1.0" && !headerListHas(connection, "keep-alive");
}

// A script may ask for the close by header too; the connection must then really end.
bool answerSaysClose(const Answer& answer) {
    // All headers are looked at, since a script may give more than one Connection line.
    for (const auto& [name, value] : answer.headers) {
        if (equalsIgnoreCase(name, "Connection") && headerListHas(value, "close")) return true;
    }
    return false;
}

// Head and body written apart, so a large body is never copied.
bool sendAnswer(Stream& stream, const Answer& answer, bool headRequest) {
    const std::string encoded = answer.gzipBody ? gzipCompress(answer.body) : std::string();
    // `body` only refers to one of the two strings, and both outlive the writes below.
    const std::string& body = answer.gzipBody ? encoded : answer.body;
    std::string head = responseHead(answer, body.size());
    const bool withBody = !headRequest && statusAllowsBody(answer.status);
    // A small body is cheap to copy, and joining it saves a second write.
    if (withBody && body.size() <= kJoinedBodyBytes) {
        head += body;
        return stream.writeAll(head) == IoResult::Ok;
    }
    if (stream.writeAll(head) != IoResult::Ok) return false;
    return !withBody || stream.writeAll(body) == IoResult::Ok;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) return value;
    }
    return "";
}

// The address, port and TLS context are set before the acceptor starts and only read afterwards,
// so they need no lock. `workersMutex` guards `workers`; `mutex` guards `requests`, `queue` and
// `handler`.
struct ScriptedServer::State {
    struct Worker {
        std::thread thread;
        // Set as the last step of the worker's thread, so joining a worker marked done takes
        // hardly any time.
        std::atomic<bool> done{false};
    };

    std::string host;
    bool ipv6 = false;
    std::uint16_t port = 0;
    UniqueFd listener;
    UniqueFd wake;  // eventfd: readable from stop on, for every waiter at once
    SslCtxPtr tls;

    std::mutex stopMutex;  // one stop at a time
    bool stopped = false;
    std::thread acceptor;
    std::mutex workersMutex;
    std::list<std::unique_ptr<Worker>> workers;

    mutable std::mutex mutex;
    mutable std::condition_variable recorded;
    // Grows for the life of the server; nothing removes entries.
    std::vector<RecordedRequest> requests;
    std::deque<Answer> queue;
    std::function<Answer(const RecordedRequest&)> handler;

    void acceptLoop();
    void reapDone(bool all);
    void serve(UniqueFd socket);
    void record(const RecordedRequest& request);
    Answer answerFor(const RecordedRequest& request);
};

void ScriptedServer::State::record(const RecordedRequest& request) {
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    recorded.notify_all();
}

Answer ScriptedServer::State::answerFor(const RecordedRequest& request) {
    std::function<Answer(const RecordedRequest&)> chosen;
    {
        std::lock_guard lock(mutex);
        // Queued answers go before the handler, and each is used once, by whichever connection
        // asks first.
        if (!queue.empty()) {
            Answer answer = std::move(queue.front());
            queue.pop_front();
            return answer;
        }
        // The handler is copied under the lock and called without it. A slow handler therefore
        // does not hold up other connections, and it may itself call enqueue, setHandler or
        // requests without a deadlock.
        chosen = handler;
    }
    if (!chosen) return plainAnswer(404);
    try {
        // This runs on a worker thread, where an exception that got out would end the process. The
        // client gets the message as a 500 instead.
        return chosen(request);
    } catch (const std::exception& error) {
        Answer answer = plainAnswer(500);
        answer.body = std::string("handler failed: ") + error.what() + "\n";
        return answer;
    }
}

void ScriptedServer::State::serve(UniqueFd socket) {
    // OpenSSL writes with write(2): a client gone mid-answer must give EPIPE, not end the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    Stream stream(std::move(socket), wake.get());
    if (tls && !stream.acceptTls(tls.get())) return;
    // The protocol is settled in the handshake, so one look serves all requests of the connection.
    const std::string alpn = stream.alpn();
    RequestReader reader(stream);
    for (;;) {
        RecordedRequest request;
        const ReadStatus status = reader.next(request);
        if (status == ReadStatus::Closed || status == ReadStatus::Stopped) return;
        if (status == ReadStatus::Bad) {
            Answer bad = plainAnswer(400);
            // After a malformed request nobody can tell where the next one starts, so the
            // connection has to end.
            bad.close = true;
            if (stream.writeAll(responseText(bad, false)) == IoResult::Ok) stream.shutdown();
            return;
        }
        request.tls = stream.tls();
        request.alpn = alpn;
        // Recorded before it is answered, so silent and dropped requests show up too. A test woken
        // by waitForRequests may be ahead of the client's answer.
        record(request);
        if (request.method == "PRI") return;  // an HTTP/2 client: recorded, not served
        if (status == ReadStatus::BadBody) {
            // The body was read to its end, so the next request starts at the right place and the
            // connection can go on. The script is not asked, and no queued answer is used up.
            if (stream.writeAll(responseText(plainAnswer(400), request.method == "HEAD")) != IoResult::Ok) return;
            continue;
        }
        // Never a proxy: a tunnel request gets 405 and leaves the script alone.
        if (request.method == "CONNECT") {
            Answer refused = plainAnswer(405);
            refused.close = true;
            if (sendAnswer(stream, refused, false)) stream.shutdown();
            return;
        }
        const Answer answer = answerFor(request);
        if (answer.silent) {
            stream.waitForHangUpOrStop();
            return;
        }
        // The delay also comes before a drop. When pause reports false, the connection ends
        // without an answer.
        if (answer.delayMs > 0 && !stream.pause(answer.delayMs)) return;
        if (answer.drop) {
            stream.shutdown();
            return;
        }
        if (!sendAnswer(stream, answer, request.method == "HEAD")) return;
        // The script can ask for the close by flag or by header, and the client by its own header
        // or version.
        if (answer.close || answerSaysClose(answer) || clientWantsClose(request)) {
            stream.shutdown();
            return;
        }
    }
}

// With `all` set, the caller must already have made `wake` readable, or the joins could wait on
// connections that are still open.
void ScriptedServer::State::reapDone(bool all) {
    // Workers move to a local list under the lock and are joined after it is released, so the
    // mutex is not held while waiting. The join must come before the list goes away: destroying a
    // joinable std::thread ends the process.
    std::list<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard lock(workersMutex);
        for (auto it = workers.begin(); it != workers.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& worker : finished) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

void ScriptedServer::State::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        // The timeout of one second lets finished workers be collected even when no new client
        // comes.
        const int n = ::poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) return;
        // Looked at before the listener, so no connection is accepted once stop has begun. After
        // an interrupted poll both `revents` are still 0 and the loop goes round again.
        if (fds[1].revents != 0) return;
        reapDone(false);
        if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
        // The listener does not block, so a client that left between poll and accept gives an
        // error here rather than a hang.
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) continue;
        // Answers are whole when written: no reason to hold a last small segment back.
        const int on = 1;
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(workersMutex);
        // Workers that are done but not yet collected still count. With 64 in the list the next
        // client is accepted and closed at once.
        if (workers.size() >= kMaxConnections) continue;  // closed by `client`
        auto worker = std::make_unique<Worker>();
        Worker* self = worker.get();
        // The raw pointers stay good because the Worker lives on the heap, whichever list owns it,
        // and is joined before it is freed. `mutable` is needed to move the socket out of the
        // closure.
        worker->thread = std::thread([this, self, socket = std::move(client)]() mutable {
            serve(std::move(socket));
            self->done = true;
        });
        workers.push_back(std::move(worker));
    }
}

ScriptedServer::ScriptedServer(ServerOptions options) : _state(std::make_shared<State>()) {
    State& state = *_state;
    state.host = options.host;
    // True when exactly one of the two files is given. Having neither means plain HTTP.
    if (options.certFile.empty() != options.keyFile.empty()) {
        throw std::invalid_argument("TLS needs both a certificate and a key file");
    }
    if (!options.certFile.empty()) state.tls = makeServerContext(options.certFile, options.keyFile);

    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // Only numeric addresses are taken and no name is looked up, so "localhost" ends in the
    // exception below.
    if (::inet_pton(AF_INET, options.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(options.port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, options.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(options.port);
        length = sizeof *v6;
        state.ipv6 = true;
    } else {
        throw std::invalid_argument("not a numeric address: \"" + options.host + "\"");
    }

    state.listener.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!state.listener) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Reusing the address lets a server restart on a fixed port while old connections are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(state.listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(state.listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(state.listener.get(), 64) != 0) {
        throw std::runtime_error("cannot listen on " + options.host + ":" +
                                 std::to_string(options.port) + ": " + std::strerror(errno));
    }
    // With port 0 the system picks a free one, and only the bound socket can tell which.
    if (::getsockname(state.listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
    }
    state.port = ntohs(state.ipv6 ? v6->sin6_port : v4->sin_port);

    // Must exist before the acceptor starts, which polls it from its first round.
    state.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state.wake) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    // Started last, so that a throw from any step above leaves no thread running.
    state.acceptor = std::thread([&state] { state.acceptLoop(); });
}

ScriptedServer::~ScriptedServer() { stop(); }

// The order matters. The write wakes the threads, joining the acceptor makes sure no worker is
// added any more, and only then are all workers joined. The listener closes last, when nobody
// polls it. A second call at the same time waits for the first and then returns. It must not be
// called from a handler, which runs on a worker and would have to join itself.
void ScriptedServer::stop() {
    State& state = *_state;
    std::lock_guard lock(state.stopMutex);
    if (state.stopped) return;
    state.stopped = true;
    // An eventfd takes writes of exactly eight bytes.
    const std::uint64_t one = 1;
    while (::write(state.wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (state.acceptor.joinable()) state.acceptor.join();
    state.reapDone(true);
    state.listener.reset();
}

std::uint16_t ScriptedServer::port() const { return _state->port; }

std::string ScriptedServer::baseUrl() const {
    const std::string host = _state->ipv6 ? "[" + _state->host + "]" : _state->host;
    return std::string(_state->tls ? "https" : "http") + "://" + host + ":" + std::to_string(_state->port);
}

// Takes effect for requests answered from now on. Several connections may run the handler at the
// same time, so it must guard any state of its own.
void ScriptedServer::setHandler(std::function<Answer(const RecordedRequest&)> handler) {
    std::lock_guard lock(_state->mutex);
    _state->handler = std::move(handler);
}

void ScriptedServer::enqueue(Answer answer) {
    std::lock_guard lock(_state->mutex);
    _state->queue.push_back(std::move(answer));
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(_state->mutex);
    // A copy, so the caller can go through it while new requests come in.
    return _state->requests;
}

bool ScriptedServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(_state->mutex);
    // Counts all requests since the start, not only new ones, so it returns true at once if enough
    // are there. False means the limit passed first.
    return _state->recorded.wait_for(lock, limit, [&] { return _state->requests.size() >= count; });
}

}  // namespace VL::TestServer
