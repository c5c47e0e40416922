/*
 * Decides whether a PE image carries a valid signature and reduces the outcome to one verdict.
 * Authenticode::verify goes from cheap to costly checks: it finds the certificate table, parses
 * the PKCS#7 data, compares the image digest, checks the signed attributes and only then builds
 * the certificate chain. The result starts as Other, so an early return without a more exact
 * verdict means the input was malformed or unsupported. TrustStore::systemWithBundle supplies the
 * roots for the chain step and shares loaded stores through a process-wide cache, guarded by a
 * mutex and checked against file stamps.
 */
#include "Platform/Authenticode/Authenticode.h"

#include "Platform/Authenticode/Der.h"
#include "Platform/Authenticode/X509Text.h"
#include "Platform/Environment/FileStamp.h"
#include "Platform/PE/PeImage.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

namespace VL::Platform {

namespace {

constexpr std::uint16_t CertificateRevision2 = 0x0200;
constexpr std::uint16_t CertificateTypePkcsSignedData = 0x0002;
// Signatures are a few KiB; more is not a signature worth parsing.
constexpr std::uint32_t MaxSignatureSize = 16u << 20;
// A PKCS#7 SignedData can wrap other kinds of content; verify goes on only with this type, because
// parseIndirectData expects its layout.
constexpr const char* SpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";

struct Pkcs7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
struct CtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
// Frees the stack alone: the certificates in it still belong to the PKCS7 object, so
// sk_X509_pop_free here would release them twice.
struct SignersFree { void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); } };
struct MdFree { void operator()(EVP_MD* m) const { EVP_MD_free(m); } };

// The digest algorithm and value of SpcIndirectDataContent:
// SEQUENCE { SpcAttributeTypeAndOptionalValue, DigestInfo { AlgorithmIdentifier, OCTET STRING } }
struct SignedDigest {
    std::string algorithmOid;
    std::vector<std::uint8_t> value;
};

// Enters an item through its content and steps over a sibling by adding its totalLength, so each
// read is bounded by the enclosing item. When the attribute fills the whole outer sequence,
// restSize is 0 and the next read fails, which gives nullopt.
std::optional<SignedDigest> parseIndirectData(const std::uint8_t* data, std::size_t size)
{
    const auto outer = Der::read(data, size);
    if (!outer || outer->tag != Der::Sequence) return std::nullopt;
    const auto attribute = Der::read(outer->content, outer->length);
    if (!attribute || attribute->tag != Der::Sequence) return std::nullopt;
    const std::uint8_t* rest = outer->content + attribute->totalLength;
    const std::size_t restSize = outer->length - attribute->totalLength;
    const auto digestInfo = Der::read(rest, restSize);
    if (!digestInfo || digestInfo->tag != Der::Sequence) return std::nullopt;
    const auto algorithm = Der::read(digestInfo->content, digestInfo->length);
    if (!algorithm || algorithm->tag != Der::Sequence) return std::nullopt;
    const auto oid = Der::read(algorithm->content, algorithm->length);
    if (!oid || oid->tag != Der::ObjectId) return std::nullopt;
    const auto digest = Der::read(digestInfo->content + algorithm->totalLength,
                                  digestInfo->length - algorithm->totalLength);
    if (!digest || digest->tag != Der::OctetString) return std::nullopt;

    // Turn the OID's DER back into text through OpenSSL.
    const unsigned char* p = oid->content - (oid->totalLength - oid->length);
    // d2i_ASN1_OBJECT wants the tag and length as well, so p was moved back over the header: for
    // an OID of 9 content bytes and totalLength 11, it starts 2 bytes before the content.
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid->totalLength));
    if (!object) return std::nullopt;
    SignedDigest result;
    result.algorithmOid = oidText(object);
    ASN1_OBJECT_free(object);
    result.value.assign(digest->content, digest->content + digest->length);
    return result;
}

// The image digest: every byte of the file except the checksum, the
// certificate table's directory entry and the certificate table.
bool imageDigest(const ByteSource& source, const PeImage& image, std::uint64_t tableOffset,
                 std::uint64_t tableSize, const EVP_MD* md, std::vector<std::uint8_t>& out)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    struct Gap { std::uint64_t start, length; };
    // The table may lie anywhere in the file, so the gaps are sorted before the walk. With the
    // checksum at 216, the directory entry at 296 and a table of 1000 bytes at 5000 in a file of
    // 6000, the digest covers 0-216, 220-296 and 304-5000.
    std::vector<Gap> gaps{{image.checksumOffset(), 4}, {image.certificateEntryOffset(), 8}, {tableOffset, tableSize}};
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });

    std::vector<std::uint8_t> buffer(1u << 20);
    // Hashes the half-open range [from, to) in pieces of at most 1 MiB, so memory use does not
    // grow with the file. A failed read stops the whole digest.
    auto feed = [&](std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
            if (!source.read(from, buffer.data(), n)) return false;
            if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return false;
            from += n;
        }
        return true;
    };
    std::uint64_t at = 0;
    const std::uint64_t end = source.size();
    for (const auto& gap : gaps) {
        const std::uint64_t start = std::min(gap.start, end);
        if (start > at && !feed(at, start)) return false;
        // Taking the maximum keeps the position from moving back when gaps overlap, so no byte is
        // hashed twice; the inner minimum holds it within the file.
        at = std::max(at, std::min(end, gap.start + gap.length));
    }
    // Bytes that follow the last gap count too, so data appended after the certificate table
    // changes the digest.
    if (at < end && !feed(at, end)) return false;

    unsigned int length = 0;
    // EVP_DigestFinal_ex needs room for the largest digest. The vector is then cut to the real
    // length, because verify compares it as a whole, size included.
    out.resize(EVP_MAX_MD_SIZE);
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) return false;
    out.resize(length);
    return true;
}

// The first signer's signed attributes: their message digest equals the
// digest of the content octets of SpcIndirectDataContent, and the signature
// over their DER (as a SET) verifies with the signer's key.
bool signedAttributesMatch(PKCS7* p7, X509* signer, const std::uint8_t* content, std::size_t contentSize)
{
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
    if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) < 1) return false;
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    if (!info || !info->digest_alg || !info->enc_digest || !info->auth_attr ||
        sk_X509_ATTRIBUTE_num(info->auth_attr) < 1)
        return false;
    // This is the signer's own digest algorithm, used for both the content digest and the
    // signature below. It is read separately from the one that hashes the image, which comes from
    // SpcIndirectDataContent.
    const EVP_MD* md = EVP_get_digestbyobj(info->digest_alg->algorithm);
    if (!md) return false;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(content, contentSize, digest, &digestLength, md, nullptr) != 1) return false;
    const ASN1_OCTET_STRING* claimed = PKCS7_digest_from_attributes(info->auth_attr);
    // The length is compared first, so memcmp never reads beyond a shorter claimed value.
    if (!claimed || static_cast<unsigned int>(ASN1_STRING_length(claimed)) != digestLength ||
        std::memcmp(ASN1_STRING_get0_data(claimed), digest, digestLength) != 0)
        return false;

    unsigned char* attributes = nullptr;
    // In the message the attributes carry an implicit context tag, but the signature covers them
    // under the universal SET tag. PKCS7_ATTR_VERIFY encodes them that way and keeps the received
    // order; sorting them again could change the signed bytes.
    const int attributesLength =
        ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(info->auth_attr), &attributes, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (attributesLength <= 0 || !attributes) return false;
    EVP_PKEY* key = X509_get0_pubkey(signer);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx.get(), ASN1_STRING_get0_data(info->enc_digest),
                                     static_cast<std::size_t>(ASN1_STRING_length(info->enc_digest)), attributes,
                                     static_cast<std::size_t>(attributesLength)) == 1;
    // OpenSSL allocated this buffer, so it is released here on success and failure alike, after
    // the result has been stored in ok.
    OPENSSL_free(attributes);
    return ok;
}

bool hasCodeSigningUsage(X509* certificate)
{
    // A certificate without the extension may be used for anything.
    if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0) return true;
    return (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

// The bundle, then the system's CA file and folders as OpenSSL's default verify paths name them.
// Followed, as OpenSSL follows them: the system's CA file is usually a link.
std::vector<FileStamp> trustSources(const std::string& bundlePath)
{
    // The order is fixed, since systemWithBundle compares the whole vector with the cached one.
    // The environment is read on each call, so a changed variable is taken into account without a
    // restart.
    std::vector<FileStamp> stamps{FileStamp::followed(bundlePath)};
    const char* file = std::getenv(X509_get_default_cert_file_env());
    stamps.push_back(FileStamp::followed(file ? file : X509_get_default_cert_file()));
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    std::stringstream list(dirs ? dirs : X509_get_default_cert_dir());
    std::string dir;
    while (std::getline(list, dir, ':'))
        if (!dir.empty()) stamps.push_back(FileStamp::followed(dir));
    return stamps;
}

// Picks out the failures for which verify repeats the chain check without times.
bool isTimeError(int error)
{
    return error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID;
}

// These errors mean that no path to a trusted root was found, which verify reports as
// UntrustedRoot. Other chain errors, such as a bad certificate signature, become Other.
bool isTrustError(int error)
{
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || error == X509_V_ERR_CERT_UNTRUSTED;
}

struct ChainOutcome {
    int error = X509_V_OK;
    std::vector<CertificateFacts> chain;
};

// Builds and checks the chain from signer to root. The certificates in extra only help to link it;
// trust comes from the store alone. On failure the chain stays empty and error is never X509_V_OK.
ChainOutcome verifyChain(X509_STORE* store, X509* signer, STACK_OF(X509)* extra, std::int64_t now, bool checkTime)
{
    ChainOutcome outcome;
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, extra) != 1) {
        outcome.error = X509_V_ERR_UNSPECIFIED;
        return outcome;
    }
    // The parameters belong to this context, so setting a time or flag leaves the store, which
    // other callers may share, unchanged.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (checkTime) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
    else X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
    if (X509_verify_cert(ctx.get()) == 1) {
        // The chain is borrowed from the context, so its facts are copied out before the context
        // is freed on return.
        if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get()))
            for (int i = 0; i < sk_X509_num(chain); ++i) outcome.chain.push_back(certificateFacts(sk_X509_value(chain, i)));
        return outcome;
    }
    outcome.error = X509_STORE_CTX_get_error(ctx.get());
    // A failed verification may leave no error code; without this, the caller would take X509_V_OK
    // for success.
    if (outcome.error == X509_V_OK) outcome.error = X509_V_ERR_UNSPECIFIED;
    return outcome;
}

}  // namespace

AuthenticodeResult Authenticode::verify(const ByteSource& source, const TrustStore* trust, std::int64_t now)
{
    AuthenticodeResult result;
    const auto image = PeImage::parse(source);
    if (!image) return result;  // Other: not a PE file

    // Unlike other data directories, this one gives a file offset instead of a virtual address, so
    // it is used on the source as it stands.
    const PeDataDirectory table = image->directory(PeImage::CertificateDirectory);
    if (table.address == 0 || table.size == 0) {
        result.verdict = AuthenticodeVerdict::NoSignature;
        return result;
    }
    if (table.size < 8 || !source.contains(table.address, table.size) || table.address < image->sizeOfHeaders())
        return result;

    std::uint32_t entryLength = 0;
    std::uint16_t revision = 0, type = 0;
    if (!source.readU32(table.address, entryLength) || !source.readU16(table.address + 4, revision) ||
        !source.readU16(table.address + 6, type))
        return result;
    // The length includes the 8-byte header of length, revision and type: an entry of 1500 bytes
    // holds 1492 bytes of DER. The lower bound keeps the subtraction below from wrapping around.
    if (entryLength < 8 || entryLength > table.size || entryLength > MaxSignatureSize) return result;
    if (revision != CertificateRevision2 || type != CertificateTypePkcsSignedData) return result;
    std::vector<std::uint8_t> der;
    if (!source.readBytes(table.address + 8, entryLength - 8, der)) return result;

    const unsigned char* p = der.data();
    std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    // OpenSSL's error queue belongs to the thread and outlives this call, so it is emptied after
    // steps that may fail; otherwise later OpenSSL users on the thread could find stale errors.
    ERR_clear_error();
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents) return result;
    PKCS7* contents = p7->d.sign->contents;
    if (oidText(contents->type) != SpcIndirectDataOid) return result;
    if (!contents->d.other || contents->d.other->type != V_ASN1_SEQUENCE || !contents->d.other->value.sequence)
        return result;
    const ASN1_STRING* sequence = contents->d.other->value.sequence;
    const auto* indirect = ASN1_STRING_get0_data(sequence);
    const auto indirectSize = static_cast<std::size_t>(ASN1_STRING_length(sequence));
    const auto signedDigest = parseIndirectData(indirect, indirectSize);
    // The sequence string still holds its own tag and length. The signed message digest covers
    // only the octets inside, so outer is read to get past that header.
    const auto outer = Der::read(indirect, indirectSize);
    if (!signedDigest || !outer) return result;

    // The signer is named even when the content no longer matches.
    std::unique_ptr<STACK_OF(X509), SignersFree> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
    ERR_clear_error();
    X509* signer = signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0) : nullptr;

    // The fetch accepts a dotted OID as the name. An algorithm OpenSSL does not provide ends as
    // Other, not as BadDigest, because nothing was compared.
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, signedDigest->algorithmOid.c_str(), nullptr));
    ERR_clear_error();
    if (!md) return result;
    std::vector<std::uint8_t> computed;
    if (!imageDigest(source, *image, table.address, table.size, md.get(), computed)) return result;
    if (computed != signedDigest->value) {
        result.verdict = AuthenticodeVerdict::BadDigest;
        return result;
    }

    // Without the signer's certificate nothing can be checked or named; that
    // is no digest fault.
    if (!signer) return result;
    if (!signedAttributesMatch(p7.get(), signer, outer->content, outer->length)) {
        ERR_clear_error();
        result.verdict = AuthenticodeVerdict::BadDigest;
        return result;
    }
    ERR_clear_error();

    // From here on the result names the signer whatever the verdict.
    result.signer = certificateFacts(signer);
    if (!trust || !trust->native()) {
        result.verdict = AuthenticodeVerdict::UntrustedRoot;
        return result;
    }
    auto* store = static_cast<X509_STORE*>(trust->native());
    STACK_OF(X509)* bundled = p7->d.sign->cert;
    ChainOutcome outcome = verifyChain(store, signer, bundled, now, true);
    // The time error may hide a different one, so the chain is checked again without times. Only
    // if that succeeds is expiry the sole problem; an expired signature with an unknown root ends
    // as UntrustedRoot.
    if (isTimeError(outcome.error)) {
        ChainOutcome timeless = verifyChain(store, signer, bundled, now, false);
        if (timeless.error == X509_V_OK) {
            // Key usage is weighed here as well, so Expired also tells the caller that the signer
            // was allowed to sign code.
            result.verdict = hasCodeSigningUsage(signer) ? AuthenticodeVerdict::Expired : AuthenticodeVerdict::Other;
            if (result.verdict == AuthenticodeVerdict::Expired) result.chain = std::move(timeless.chain);
            ERR_clear_error();
            return result;
        }
        outcome = std::move(timeless);
    }
    ERR_clear_error();
    if (outcome.error == X509_V_OK) {
        if (!hasCodeSigningUsage(signer)) return result;
        result.verdict = AuthenticodeVerdict::Success;
        result.chain = std::move(outcome.chain);
        return result;
    }
    result.verdict = isTrustError(outcome.error) ? AuthenticodeVerdict::UntrustedRoot : AuthenticodeVerdict::Other;
    return result;
}

// The store handed to the constructor is owned from then on and released once, which is why
// copying is deleted.
TrustStore::~TrustStore()
{
    X509_STORE_free(static_cast<X509_STORE*>(_store));
}

std::shared_ptr<const TrustStore> TrustStore::systemWithBundle(const std::string& bundlePath)
{
    // The stamps are taken before loading. If a source changes during the load, the cached stamps
    // are already old and the next call loads again.
    const std::vector<FileStamp> stamps = trustSources(bundlePath);
    static std::mutex mutex;
    static std::map<std::string, std::pair<std::vector<FileStamp>, std::shared_ptr<const TrustStore>>> cache;
    // Held during the load too, so threads asking at the same time do not parse the same files
    // twice.
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = cache.find(bundlePath); it != cache.end() && it->second.first == stamps) return it->second.second;

    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // Neither a missing system store nor a missing bundle stops the other from counting.
    X509_STORE_set_default_paths(store);
    ERR_clear_error();
    if (!bundlePath.empty() && X509_STORE_load_file(store, bundlePath.c_str()) != 1) ERR_clear_error();
    // Callers share ownership, so a store still in use survives when its cache entry is replaced
    // or erased.
    auto loaded = std::make_shared<const TrustStore>(store);
    // A source changed just now may change again within the same file-time tick unseen.
    if (std::all_of(stamps.begin(), stamps.end(), [](const FileStamp& s) { return s.settled(); }))
        cache[bundlePath] = {stamps, loaded};
    else
        cache.erase(bundlePath);
    return loaded;
}

}  // namespace VL::Platform
