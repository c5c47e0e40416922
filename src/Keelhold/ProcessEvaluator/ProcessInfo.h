#pragma once
// The record of one process and of the image evaluated for it.

#include "Keelhold/FileSignature/SignerInfo.h"

#include <cstdint>
#include <optional>
#include <string>

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::int64_t startTime = 0;       // Unix seconds
    std::wstring hash;                // SHA-1, 40 upper-case hexadecimal digits
    std::wstring ntPath;
    std::wstring path;                // DOS path of the image, as the starting process saw it
    // The path that path rules match when it is not `path`: the image's DOS path in the initial
    // mount namespace, empty when it has none (an empty path matches no path rule).
    std::optional<std::wstring> rulePath;
    bool isRemote = false;
    SignerInfo signer;
    bool collected = false;
    bool submitted = false;
    std::int64_t fileCreated = 0;     // Unix seconds, -1 unknown
    std::int64_t fileLastModified = 0;
    std::wstring fileOwner;           // "DOMAIN\account"
    std::wstring commandLine;
    std::wstring ownerName;
    std::wstring ownerDomain;
    std::wstring ownerSid;
    bool ownProductProcess = false;
    std::int32_t extendedTrust = -1;  // -1 none
    std::wstring extendedRuleUuid;

    const std::wstring& pathForRules() const { return rulePath ? *rulePath : path; }
};
