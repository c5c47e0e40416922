/*
 * Builds the OpenSSL context for the server side of TLS and turns OpenSSL's errors into exception
 * text. The ALPN callback is registered on the context, so it runs in the handshake of each
 * connection made from it.
 */
#include "TlsContext.h"

#include <openssl/err.h>

#include <stdexcept>

namespace VL::TestServer {

namespace {

// Wire form: each name preceded by its length. Our order is the preference.
const unsigned char kAlpnOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    // SSL_select_next_proto walks our list first: a client offering http/1.1 before h2 still gets
    // h2.
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, kAlpnOffer, sizeof kAlpnOffer, in, inLength) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;  // nothing in common: go on without ALPN
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string lastSslError() {
    // Takes the oldest queued error, usually the cause, and drops the rest so they cannot colour a
    // later call.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

SslCtxPtr makeServerContext(const std::string& certFile, const std::string& keyFile) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw std::runtime_error("SSL_CTX_new failed: " + lastSslError());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
        throw std::runtime_error("cannot use the certificate \"" + certFile + "\": " + lastSslError());
    }
    // The certificate is loaded first because the check compares the key with it.
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw std::runtime_error("cannot use the key \"" + keyFile + "\": " + lastSslError());
    }
    SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);
    return ctx;
}

}  // namespace VL::TestServer
