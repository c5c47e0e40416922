#pragma once
// Stand-in: the input of one policy decision.
#include <cstdint>
#include <string>

#include "Keelhold/FileSignature/SignerInfo.h"

namespace VL::PolicyEvaluator {

struct PolicyQuery {
    std::int64_t settingsId = 0;   // output
    std::wstring userUuid;
    std::wstring fileHash;
    std::wstring filePath;
    bool isOnRemoteDrive = false;
    SignerInfo signer;
};

}  // namespace VL::PolicyEvaluator
