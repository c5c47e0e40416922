/*
 * Checks the Authenticode signature of a file against the system's roots plus an optional
 * configured bundle, and reduces the outcome to a status number, a trust flag and readable signer
 * names. A check opens the stored path or takes the caller's descriptor, has the platform verify
 * the bytes, and passes the result to fromResult, which maps the verdict and rewrites the
 * certificate names in a fixed order. The outcome stays in the object, so signerInfo() holds
 * default values until a check has run.
 */
#include "Keelhold/FileSignature/FileSignature.h"

#include "Keelhold/FileSignature/FilePaths.h"
#include "Platform/Authenticode/Authenticode.h"
#include "Platform/Clock/Clock.h"
#include "Platform/PE/ByteSource.h"
#include "Platform/Registry/CachedValue.h"
#include "Platform/Text/NoCase.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace {

// Whole seconds since the epoch of the platform clock. The certificate's validity bounds are
// compared with this number directly, so they must share its unit and epoch.
std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               VL::Platform::Clock::current().now().time_since_epoch())
        .count();
}

// The agent's own code-signing roots: the PEM bundle that "CodeSigningTrustStore" names, ""
// without one. The one place that reads the value.
std::string configuredBundlePath()
{
    static VL::Platform::Registry::CachedValue trustStore(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                                          FileSignature::TrustStoreValue);
    const auto value = trustStore.read();
    // A missing value, an empty text and a path that does not resolve all end in "", so callers
    // see one form of "no bundle".
    if (!value) return {};
    const auto text = value->asString();
    if (!text || text->empty()) return {};
    const auto path = resolveFilePath(*text);
    return path ? path->string() : std::string();
}

std::wstring trim(const std::wstring& text)
{
    const auto first = text.find_first_not_of(L" \t\r\n");
    // Blank text must leave here: substr with npos as its start would throw std::out_of_range.
    if (first == std::wstring::npos) return {};
    const auto last = text.find_last_not_of(L" \t\r\n");
    return text.substr(first, last - first + 1);
}

// What a verdict alone decides. With readNames false, fromResult returns before both the name
// reading and the time override, so that status is final.
struct Row {
    int status;
    bool trusted;
    bool readNames;
};

Row rowOf(VL::Platform::AuthenticodeVerdict verdict)
{
    using V = VL::Platform::AuthenticodeVerdict;
    switch (verdict) {
    case V::Success: return {1, true, true};
    case V::Expired: return {1, true, true};
    case V::UntrustedRoot: return {1, false, true};
    case V::Revoked: return {1, false, true};
    case V::ProviderUnknown: return {2, false, true};
    case V::BadDigest: return {3, false, false};
    case V::NoSignature: return {0, false, false};
    case V::Other: break;
    }
    // Reached by Other and by a verdict the switch does not list. The status -1 is the one on
    // which verify repeats a path check.
    return {-1, false, true};
}

}  // namespace

SignerInfo FileSignature::fromResult(const VL::Platform::AuthenticodeResult& result, std::int64_t now)
{
    const Row row = rowOf(result.verdict);
    SignerInfo info;
    info.status = row.status;
    info.isTrusted = row.trusted;
    if (!row.readNames || !result.signer || result.signer->subject.empty()) return info;
    const auto& signer = *result.signer;
    // The validity period overrides the status from the table but leaves isTrusted alone: an
    // Expired verdict past notAfter gives status 6 with the flag still true. Both bounds are
    // inclusive, so now == notAfter changes nothing. A -1 can also become 5 or 6 here, and verify
    // then does not repeat the check.
    if (now < signer.notBefore) info.status = 5;
    else if (now > signer.notAfter) info.status = 6;
    info.issuer = formatDistinguishedName(signer.issuer);
    info.subject = formatDistinguishedName(signer.subject);
    info.description = L"Issuer: " + info.issuer + L" //// Subject: " + info.subject;
    info.notBefore = signer.notBefore;
    info.notAfter = signer.notAfter;
    return info;
}

int FileSignature::check(bool allowNetworkRetrieval, int fd)
{
    (void)allowNetworkRetrieval;  // nothing is fetched from the network here
    const auto trust = VL::Platform::TrustStore::systemWithBundle(configuredBundlePath());
    // Read once, so the verification and the time override in fromResult judge the same instant.
    const std::int64_t now = nowSeconds();
    // Owns only a descriptor opened here; the caller's fd is never put in it. It must outlive the
    // byte source, which reads through it, hence the reset after the if statement.
    VL::Platform::UniqueFd own;
    if (fd < 0) own = openFileForReading(_path);
    VL::Platform::AuthenticodeResult result;
    if (const VL::Platform::FileByteSource source(fd >= 0 ? fd : own.get()); source.valid())
        result = VL::Platform::Authenticode::verify(source, trust.get(), now);
    own.reset();
    _signerInfo = fromResult(result, now);
    return _signerInfo.status;
}

SignerInfo FileSignature::verify(const std::wstring& path, int fd)
{
    _path = path;
    if (fd >= 0) {
        check(false, fd);
        return _signerInfo;
    }
    if (check(false) == -1) check(true);
    return _signerInfo;
}

void placeNameAttribute(std::wstring& text, const std::wstring& piece)
{
    const std::wstring key = piece.substr(0, piece.find(L'='));
    const std::wstring placeholder = L"%" + key + L"=";
    static constexpr const wchar_t* Known[] = {L"C", L"S", L"L", L"O", L"OU", L"CN"};
    if (std::none_of(std::begin(Known), std::end(Known),
                     [&](const wchar_t* known) { return VL::Platform::Text::equalsNoCase(key, known); }))
        return;
    // A replaced placeholder loses its "%", so a later piece with the same key finds nothing and
    // is dropped. The search resumes behind the inserted piece; otherwise a value containing its
    // own placeholder would be replaced without end.
    for (std::size_t at = text.find(placeholder); at != std::wstring::npos; at = text.find(placeholder, at + piece.size())) {
        text.replace(at, placeholder.size(), piece);
    }
}

// A comma may belong to a value, so a piece is cut only when the "=" of the next attribute
// appears, at the last comma before it. "CN=Foo, Inc, C=US" is cut at "C=" into "CN=Foo, Inc" and
// "C=US", giving "C=US, S=, L=, O=, OU=, CN=Foo, Inc". An empty name gives the six keys without
// values.
std::wstring formatDistinguishedName(const std::wstring& name)
{
    std::wstring text = L"%C=, %S=, %L=, %O=, %OU=, %CN=";
    std::wstring piece;
    int equals = 0;
    for (wchar_t c : name) {
        piece.push_back(c);
        if (c != L'=') continue;
        ++equals;
        if (equals != 2) continue;
        const auto comma = piece.rfind(L',');
        if (comma == std::wstring::npos) {
            placeNameAttribute(text, piece);
            continue;
        }
        placeNameAttribute(text, piece.substr(0, comma));
        piece = trim(piece.substr(comma + 1));
        // The new piece already holds the "=" that ended the previous one.
        equals = 1;
    }
    placeNameAttribute(text, piece);
    std::wstring out;
    for (wchar_t c : text)
        if (c != L'%' && c != L'"') out.push_back(c);
    return out;
}

SignerInfo getSignerInfo(const std::wstring& path, bool allowNetworkRetrieval)
{
    // A single check: unlike verify, a status of -1 is returned without a second try.
    FileSignature signature(path);
    signature.check(allowNetworkRetrieval);
    return signature.signerInfo();
}
