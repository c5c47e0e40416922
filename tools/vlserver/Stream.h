#pragma once
// One accepted connection, plain or TLS, on a non-blocking socket. Every wait also watches the
// server's wake descriptor, so stop ends any read, write or pause at once.
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/File/UniqueFd.h"

namespace VL::TestServer {

enum class IoResult { Ok, Closed, Stopped, Failed };

class Stream {
public:
    // `wakeFd` turns readable when the server stops; it is not owned.
    Stream(VL::Platform::UniqueFd socket, int wakeFd);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Runs the TLS handshake; false when it fails, times out or the server stops.
    bool acceptTls(SSL_CTX* ctx);
    bool tls() const { return _ssl != nullptr; }
    // The protocol ALPN chose, "" when none.
    std::string alpn() const;

    // Appends what arrives (at most `max` bytes) to `out`.
    IoResult readSome(std::string& out, std::size_t max);
    IoResult writeAll(std::string_view data);
    // Waits `ms`; false when the server stopped meanwhile.
    bool pause(int ms);
    // Waits until the peer hangs up or the server stops.
    void waitForHangUpOrStop();
    // Ends the connection politely (TLS close_notify, then FIN).
    void shutdown();

private:
    // Waits for `events` on the socket: Ok, or Stopped, or Failed on a poll error.
    IoResult waitFor(short events, int timeoutMs = -1);
    bool stopped() const;

    VL::Platform::UniqueFd _socket;
    int _wakeFd;
    SSL* _ssl = nullptr;
};

}  // namespace VL::TestServer
