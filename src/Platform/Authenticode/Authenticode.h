#pragma once
// Authenticode signatures of PE files, checked with OpenSSL: the PKCS#7
// SignedData of the certificate table, its SpcIndirectDataContent, the image
// digest computed here (the file without the checksum, the certificate
// table's directory entry and the table), the signature over the signed
// attributes, and the signer's chain against a trust store of code-signing
// roots. No revocation check and no network retrieval; times are checked
// against the given clock only (timestamps are not used).

#include "Platform/PE/ByteSource.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform {

enum class AuthenticodeVerdict {
    Success,
    Expired,          // chain sound, but a certificate is outside its validity now
    UntrustedRoot,    // chain does not end in the trust store (or there is none)
    Revoked,          // never given: no revocation check
    ProviderUnknown,  // never given
    BadDigest,        // the file or the signed attributes do not match the signature
    NoSignature,      // a PE file without a certificate table
    Other,            // not a PE file, a malformed signature, a wrong key usage, ...
};

struct CertificateFacts {
    std::wstring subject;  // "CN=..., O=..., C=..." with values quoted where needed
    std::wstring issuer;
    std::int64_t notBefore = 0;  // Unix seconds
    std::int64_t notAfter = 0;
};

struct AuthenticodeResult {
    AuthenticodeVerdict verdict = AuthenticodeVerdict::Other;
    std::optional<CertificateFacts> signer;  // when a signer certificate was read
    // The validated chain, signer first (only for Success and Expired).
    std::vector<CertificateFacts> chain;
};

// The trusted roots and intermediates: the system's CA store (OpenSSL's default
// verify paths, which SSL_CERT_FILE and SSL_CERT_DIR move) plus the agent's own
// roots from a PEM bundle. Kept while none of them changes (path, size and
// modification time) so repeated checks do not parse them again.
class TrustStore {
public:
    // bundlePath may be empty, name no file or hold no certificate: the system's
    // roots stay trusted either way.
    static std::shared_ptr<const TrustStore> systemWithBundle(const std::string& bundlePath);
    ~TrustStore();
    void* native() const { return _store; }  // X509_STORE*

    explicit TrustStore(void* store) : _store(store) {}
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

private:
    void* _store;
};

class Authenticode {
public:
    // trust may be null (nothing is trusted); now is Unix seconds.
    static AuthenticodeResult verify(const ByteSource& source, const TrustStore* trust, std::int64_t now);
};

}  // namespace VL::Platform
