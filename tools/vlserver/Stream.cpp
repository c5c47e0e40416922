/*
 * Carries the bytes of one accepted connection. Each operation first tries the socket or OpenSSL
 * without blocking, and only when that would block does it poll the socket together with the wake
 * descriptor. Nothing here reads the wake descriptor, so once it is readable it ends later calls
 * too. Plain and TLS traffic share the same loops, and a non-null _ssl picks the branch, so
 * acceptTls has to run before the first read or write of a TLS connection.
 */
#include "Stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace VL::TestServer {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

}  // namespace

Stream::Stream(VL::Platform::UniqueFd socket, int wakeFd)
    : _socket(std::move(socket)), _wakeFd(wakeFd) {}

Stream::~Stream() {
    if (_ssl != nullptr) SSL_free(_ssl);
}

// A poll with timeout 0 only looks. readSome and writeAll ask this on each turn, because a peer
// that keeps the socket ready would never let them reach waitFor, where the stop is otherwise
// noticed.
bool Stream::stopped() const {
    pollfd wake{_wakeFd, POLLIN, 0};
    return ::poll(&wake, 1, 0) > 0;
}

// A timeout gives Ok too, so the caller must retry its call and keep its own deadline. Stopped
// wins when both descriptors are ready.
IoResult Stream::waitFor(short events, int timeoutMs) {
    pollfd fds[2] = {{_socket.get(), events, 0}, {_wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return IoResult::Failed;
        if (fds[1].revents != 0) return IoResult::Stopped;
        return IoResult::Ok;  // ready, hung up or timed out: the next call tells
    }
}

bool Stream::acceptTls(SSL_CTX* ctx) {
    _ssl = SSL_new(ctx);
    if (_ssl == nullptr || SSL_set_fd(_ssl, _socket.get()) != 1) return false;
    // One deadline covers the whole handshake, so a client that sends a byte now and then cannot
    // stretch it. After a timed-out wait SSL_accept is tried once more, and then `left` is used up
    // and the result is false.
    const auto until = Clock::now() + kHandshakeLimit;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there would
        // turn a plain "want read" into a failure. The reads and writes below clear it for the
        // same reason.
        ERR_clear_error();
        const int rc = SSL_accept(_ssl);
        if (rc == 1) return true;
        const int error = SSL_get_error(_ssl, rc);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || waitFor(events, static_cast<int>(left)) != IoResult::Ok) return false;
    }
}

// OpenSSL gives a pointer and a length without a terminating zero, hence the explicit length.
std::string Stream::alpn() const {
    if (_ssl == nullptr) return "";
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(_ssl, &name, &length);
    return name == nullptr ? "" : std::string(reinterpret_cast<const char*>(name), length);
}

// Returns after the first bytes that arrive, at most 16 KiB a call even when `max` is larger.
// `max` must be at least 1: recv with a length of 0 returns 0, which would read as Closed.
IoResult Stream::readSome(std::string& out, std::size_t max) {
    char chunk[16 * 1024];
    const std::size_t want = max < sizeof chunk ? max : sizeof chunk;
    for (;;) {
        if (stopped()) return IoResult::Stopped;
        if (_ssl != nullptr) {
            ERR_clear_error();
            const int n = SSL_read(_ssl, chunk, static_cast<int>(want));
            if (n > 0) {
                out.append(chunk, static_cast<std::size_t>(n));
                return IoResult::Ok;
            }
            const int error = SSL_get_error(_ssl, n);
            if (error == SSL_ERROR_ZERO_RETURN) return IoResult::Closed;
            if (error == SSL_ERROR_SYSCALL) return IoResult::Closed;  // reset or EOF without notify
            // TLS may need to write before it can read, and the reverse in writeAll, so the
            // awaited event comes from OpenSSL and not from the direction of the call.
            short events = 0;
            if (error == SSL_ERROR_WANT_READ) events = POLLIN;
            else if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
            else return IoResult::Failed;
            const IoResult waited = waitFor(events);
            if (waited != IoResult::Ok) return waited;
            continue;
        }
        const ssize_t n = ::recv(_socket.get(), chunk, want, MSG_DONTWAIT);
        if (n > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
            return IoResult::Ok;
        }
        if (n == 0) return IoResult::Closed;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return IoResult::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Failed;
        const IoResult waited = waitFor(POLLIN);
        if (waited != IoResult::Ok) return waited;
    }
}

IoResult Stream::writeAll(std::string_view data) {
    while (!data.empty()) {
        if (stopped()) return IoResult::Stopped;
        // At most 1 MiB a turn, which fits the int that SSL_write takes and lets stopped() be
        // asked between slices: 2.5 MiB goes out in at least three turns. After a "want" result
        // `data` has not moved, so the retry passes the same pointer and length, as OpenSSL
        // demands.
        const std::size_t slice = data.size() < (1u << 20) ? data.size() : (1u << 20);
        if (_ssl != nullptr) {
            ERR_clear_error();
            const int n = SSL_write(_ssl, data.data(), static_cast<int>(slice));
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(_ssl, n);
            short events = 0;
            if (error == SSL_ERROR_WANT_READ) events = POLLIN;
            else if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
            else return IoResult::Failed;
            const IoResult waited = waitFor(events);
            if (waited != IoResult::Ok) return waited;
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would end the process.
        const ssize_t n = ::send(_socket.get(), data.data(), slice, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const IoResult waited = waitFor(POLLOUT);
            if (waited != IoResult::Ok) return waited;
            continue;
        }
        return IoResult::Failed;
    }
    return IoResult::Ok;
}

bool Stream::pause(int ms) {
    pollfd wake{_wakeFd, POLLIN, 0};
    // The end time is fixed once, so a poll cut short by a signal waits only for the rest.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        const int n = ::poll(&wake, 1, static_cast<int>(left));
        if (n > 0) return false;
        if (n < 0 && errno != EINTR) return !stopped();
    }
}

void Stream::waitForHangUpOrStop() {
    for (;;) {
        pollfd fds[2] = {{_socket.get(), POLLRDHUP, 0}, {_wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
        // More bytes from the client while we keep silent: no reply, just wait on.
        if (!pause(50)) return;
    }
}

void Stream::shutdown() {
    if (_ssl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(_ssl);  // one close_notify; the peer's answer is not awaited
    }
    ::shutdown(_socket.get(), SHUT_WR);
    // Unread client bytes at close would make the kernel send a reset that can destroy the
    // answer still in flight, so read on briefly until the client closes too.
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    // The bytes are thrown away, and under TLS they are not even decrypted. The deadline is set
    // once, so a client that keeps sending holds this up for half a second at most.
    char sink[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        if (waitFor(POLLIN, static_cast<int>(left)) != IoResult::Ok) return;
        const ssize_t n = ::recv(_socket.get(), sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
}

}  // namespace VL::TestServer
