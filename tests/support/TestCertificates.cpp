/*
 * Builds a throwaway PKI in memory and writes it as PEM files: a self-signed CA and two server
 * certificates signed by it, one for the local host and one for a name that does not match it.
 * Every certificate comes from one builder, which takes a null issuer to mean the CA. Failed
 * checks throw, and the owning pointers then free the keys, certificates and files made so far.
 * The CA's key is never written, so nothing more can be issued once the call returns.
 */
#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace VL::Test {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

PkeyPtr newKey() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

// Builds the extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. `issuer` and `cert` are the same object for the CA.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    check(extension != nullptr, value);
    // The certificate takes a copy, added at the end (-1), so ours is freed before the check that
    // may throw.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "X509_add_ext");
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (itself when `issuer` is
// null: the CA).
X509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                        long serial, const char* subjectAltName) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, which the extensions below need.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial number");
    // An hour back, so clock skew between the steps of one test run cannot matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // 30 * 24 * 3600 = 2592000 seconds, so it expires 30 days from now.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    // This points into the certificate itself, so the entries added below need no setting back.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test PKI"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    // The issuer name is copied, so for the CA the subject must already be complete, or the two
    // names would differ.
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");

    // "hash" is computed from the certificate's public key, which therefore has to be set before
    // this.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Copies the key identifier out of the issuer's certificate and fails if it has none,
        // which is why the CA gets its own above.
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
    }
    // Comes last because the signature covers every field and extension. X509_sign returns the
    // signature's length, hence the test for more than 0.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

std::unique_ptr<FILE, FileClose> openForWriting(const std::string& path) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::runtime_error("test certificates: cannot write " + path);
    return file;
}

void writeCertificate(const std::string& path, X509* cert) {
    auto file = openForWriting(path);
    check(PEM_write_X509(file.get(), cert) == 1, "PEM_write_X509");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    auto file = openForWriting(path);
    // With no cipher and no passphrase the key is stored unencrypted, so it loads without a
    // prompt.
    check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_PrivateKey");
}

}  // namespace

// The folder must exist already; files of the same names in it are overwritten.
TestPki makeTestPki(const std::string& folder) {
    TestPki pki;
    pki.caFile = folder + "/ca.pem";
    pki.certFile = folder + "/server-cert.pem";
    pki.keyFile = folder + "/server-key.pem";
    pki.wrongNameCertFile = folder + "/wrong-cert.pem";
    pki.wrongNameKeyFile = folder + "/wrong-key.pem";

    const PkeyPtr caKey = newKey();
    // The CA's key is both subject and signer here. Serials 1, 2 and 3 keep the certificates of
    // this one issuer distinct.
    const X509Ptr ca = makeCertificate(caKey.get(), "Test CA", nullptr, caKey.get(), 1, nullptr);
    const PkeyPtr serverKey = newKey();
    const X509Ptr server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), 2,
                                           "IP:127.0.0.1,IP:::1,DNS:localhost");
    // Signed by the same CA, so the chain verifies and a client that connects to localhost can
    // object only to the name.
    const PkeyPtr wrongKey = newKey();
    const X509Ptr wrong = makeCertificate(wrongKey.get(), "wrong.invalid", ca.get(), caKey.get(), 3,
                                          "DNS:wrong.invalid");

    writeCertificate(pki.caFile, ca.get());
    writeCertificate(pki.certFile, server.get());
    writeKey(pki.keyFile, serverKey.get());
    writeCertificate(pki.wrongNameCertFile, wrong.get());
    writeKey(pki.wrongNameKeyFile, wrongKey.get());
    return pki;
}

}  // namespace VL::Test
