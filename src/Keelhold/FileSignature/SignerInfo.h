#pragma once
// The Authenticode signer of one file: a value record, copied freely.

#include <cstdint>
#include <string>

struct SignerInfo {
    std::wstring issuer;
    std::wstring subject;
    std::wstring description;
    std::int64_t notBefore = 0;
    std::int64_t notAfter = 0;
    std::int32_t status = 0;
    bool isTrusted = false;
};
