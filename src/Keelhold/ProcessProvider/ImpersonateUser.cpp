/*
 * Puts the calling thread under a token's uid, gid and groups in the constructor and takes it back
 * in the destructor, so the object belongs in a scope on that one thread. A failed switch throws
 * nothing here: it is logged, and callers learn of it only from `impersonated`.
 */
#include "Keelhold/ProcessProvider/ImpersonateUser.h"

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessProvider {

namespace {

constexpr int ErrorAccessDenied = 5;

}  // namespace

ImpersonateUser::ImpersonateUser(std::shared_ptr<VL::Platform::Token> token)
{
    if (!token) return;
    _identity = std::make_unique<VL::Platform::ThreadIdentity>(token->uid(), token->gid(), token->groups());
    impersonated = _identity->active();
    if (!impersonated) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR, L"ImpersonateLoggedUser failed, ErrorCode=%d",
               ErrorAccessDenied);
    }
}

ImpersonateUser::~ImpersonateUser()
{
    // Reverting without an impersonation is a no-op that cannot fail.
    if (_identity && !_identity->restore()) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR, L"RevertToSelf failed, ErrorCode=%d",
               ErrorAccessDenied);
    }
    impersonated = false;
}

}  // namespace VL::ProcessProvider
