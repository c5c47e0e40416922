#pragma once
// The facts the scanner records for one file, all read from one open descriptor.
#include <cstdint>
#include <string>
#include <vector>

namespace VL::Scan {

// One certificate of a signer chain: the signer's subject with its validity, then its issuer's
// name with 0 and 0.
struct CertificateChainEntry {
    std::wstring subject;
    std::int64_t validFrom = 0;
    std::int64_t validTo = 0;

    bool operator==(const CertificateChainEntry&) const = default;
};

struct FileRecord {
    std::wstring hash;      // SHA-1, 40 upper-case hexadecimal digits
    std::wstring fileName;  // last component of the path
    std::wstring folder;    // the path without it and its separator; a drive root keeps its "\"
    std::vector<CertificateChainEntry> chain;  // empty or signer and issuer
    std::uint64_t size = 0;
    std::wstring fileVersion;     // "1.2.3.4", empty without a version resource
    std::wstring productVersion;
    std::wstring originalFileName;
    std::wstring fileDescription;
    std::wstring companyName;
    std::wstring legalCopyright;
    std::wstring language;  // "Neutral (0)", "English (1033)", empty without a translation
    std::int64_t created = -1;       // Unix seconds, -1 when unknown
    std::int64_t lastModified = -1;  // Unix seconds, -1 when unknown
    std::wstring owner;              // account name without domain, empty when unknown
};

}  // namespace VL::Scan
