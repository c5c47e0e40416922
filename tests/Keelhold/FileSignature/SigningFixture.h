/*
 * Makes RSA keys and X.509 certificates in memory, writes them as PEM files, and passes their
 * paths to the osslsigncode program, which signs a file or judges a signature. A chain is built
 * from the top: makeCertificate with a null issuer gives a self-signed root, and that root is then
 * passed as issuer for the leaves. The helpers share no state; what links the certificate half to
 * the signing half is the files on disk.
 */
#pragma once
// Code-signing fixtures made at test time: certificates built with libcrypto
// (a root CA and leaves with chosen validity), PE files signed with
// osslsigncode, and osslsigncode's own verdict to cross-check ours.

#include "Platform/PE/fixtures/PeFixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace VL::Test {

// OpenSSL objects must go back through the library's own free functions, so the smart pointers
// below need these deleters instead of plain delete.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Identity {
    Key key;
    Cert cert;
};

inline Key newKey()
{
    return Key(EVP_RSA_gen(2048));
}

inline void addName(X509_NAME* name, const char* field, const std::string& value)
{
    // Length -1 takes the value up to its terminating null; location -1 with set 0 appends it as a
    // new name part, which keeps the caller's order.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    // The context tells the extension code which certificates to read: "hash" computes the key
    // identifier from the subject's public key, so that key must already be set.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the local extension still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Subject fields in the order given (key, value), e.g. {"CN", ...}, {"O", ...}.
inline Identity makeCertificate(const std::vector<std::pair<std::string, std::string>>& subject, long notBeforeDays,
                                long notAfterDays, const Identity* issuer, bool ca, long serial)
{
    Identity id;
    id.key = newKey();
    id.cert.reset(X509_new());
    X509* cert = id.cert.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Both limits are day offsets from now and may be negative: -30 and -1 give a certificate that
    // expired yesterday.
    X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfterDays * 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& [field, value] : subject) addName(name, field.c_str(), value);
    // For a self-signed certificate the issuer is copied from its own subject, so the subject
    // fields must be filled in first.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(cert, id.key.get());
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    if (ca) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, issuerCert, NID_ext_key_usage, "codeSigning");
    }
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(cert, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
    return id;
}

inline void writePem(const std::filesystem::path& certPath, const std::filesystem::path& keyPath, const Identity& id)
{
    FILE* c = std::fopen(certPath.c_str(), "w");
    PEM_write_X509(c, id.cert.get());
    std::fclose(c);
    // An empty key path writes the certificate alone.
    if (!keyPath.empty()) {
        FILE* k = std::fopen(keyPath.c_str(), "w");
        PEM_write_PrivateKey(k, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(k);
    }
}

// Puts the certificate into a folder as c_rehash names it (<subject hash>.0), the form of the
// system's CA folder that SSL_CERT_DIR names; its path.
inline std::filesystem::path writeHashedCertificate(const std::filesystem::path& folder, const Identity& id)
{
    char name[16];
    // Eight hex digits, ".0" and the null take 11 of the 16 bytes. The suffix is fixed, so a
    // second certificate with the same subject replaces the first.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(id.cert.get()));
    std::filesystem::create_directories(folder);
    writePem(folder / name, {}, id);
    return folder / name;
}

// Runs a program with its arguments, output discarded; its exit status.
inline int run(const std::vector<std::string>& arguments)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        null = std::freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program that cannot be started gives 127 and one killed by a signal -1, so sign and
    // osslVerify return false in both cases.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool sign(const std::filesystem::path& in, const std::filesystem::path& out, const std::filesystem::path& cert,
                 const std::filesystem::path& key)
{
    return run({"osslsigncode", "sign", "-certs", cert.string(), "-key", key.string(), "-h", "sha256", "-n",
                "Test Program", "-in", in.string(), "-out", out.string()}) == 0;
}

// osslsigncode's own verdict against the CA file: true when it accepts the signature.
inline bool osslVerify(const std::filesystem::path& file, const std::filesystem::path& caFile)
{
    return run({"osslsigncode", "verify", "-CAfile", caFile.string(), "-in", file.string()}) == 0;
}

}  // namespace VL::Test
