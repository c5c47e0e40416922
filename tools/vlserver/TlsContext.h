#pragma once
// The server side of TLS: one OpenSSL context with the certificate chain and key, whose ALPN
// choice is "h2" when the client offers it, else "http/1.1".
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace VL::TestServer {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Throws std::runtime_error naming the file when the certificate or key cannot be used.
SslCtxPtr makeServerContext(const std::string& certFile, const std::string& keyFile);

// The last OpenSSL error of this thread as text, "" when none.
std::string lastSslError();

}  // namespace VL::TestServer
