#pragma once
// The signer check of one file: the Authenticode verdict of the platform
// mapped to the status numbers and trust flag the agent stores, and the
// signer certificate's names in the fixed "C=, S=, L=, O=, OU=, CN=" form.
//
// The code-signing roots: the system's CA store plus the agent's own roots, a
// PEM bundle that the registry value "CodeSigningTrustStore" of the agent key
// names (optional).
// File handles are descriptors the caller keeps open.

#include "Keelhold/FileSignature/SignerInfo.h"

#include <string>

namespace VL::Platform {
struct AuthenticodeResult;
}

class FileSignature {
public:
    explicit FileSignature(std::wstring path = {}) : _path(std::move(path)) {}

    static constexpr const wchar_t* TrustStoreValue = L"CodeSigningTrustStore";

    // Stores the path and checks; with fd >= 0 exactly one check on the
    // descriptor, without one a check on the path repeated once with network
    // retrieval when its status is -1.
    SignerInfo verify(const std::wstring& path, int fd = -1);
    // One check of the descriptor, or of the stored path when fd < 0; fills
    // the stored SignerInfo and returns its status.
    int check(bool allowNetworkRetrieval, int fd = -1);

    const SignerInfo& signerInfo() const { return _signerInfo; }
    const std::wstring& path() const { return _path; }

    // The status table, the name reading and the time override.
    static SignerInfo fromResult(const VL::Platform::AuthenticodeResult& result, std::int64_t now);

private:
    std::wstring _path;
    SignerInfo _signerInfo;
};

// Six attributes in the fixed order C, S, L, O, OU, CN, whatever the input's
// order; the first occurrence of an attribute wins, others are dropped, and
// "%" and double quotes are removed.
std::wstring formatDistinguishedName(const std::wstring& name);
void placeNameAttribute(std::wstring& text, const std::wstring& piece);

// The signer of the file at path (the scanner's and tray's form).
SignerInfo getSignerInfo(const std::wstring& path, bool allowNetworkRetrieval);
