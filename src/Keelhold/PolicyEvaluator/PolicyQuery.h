#pragma once
// The input of one policy decision, built by the caller; settingsId is written by the decision.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
    // When the start's answer is due: the server's question gets only what is left of it.
    std::optional<std::chrono::steady_clock::time_point> answerDue;
};

// Runs a function while impersonating the evaluated program's user.
using ImpersonationRunner = std::function<void(const std::function<void()>&)>;

// True for exactly 40 hexadecimal digits; anything else is no hash: no lookup, no list match,
// no server question.
bool isSha1Text(const std::wstring& hash);

}  // namespace VL::PolicyEvaluator
