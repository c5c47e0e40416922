#pragma once
// Acting as a token's user on the calling thread for the life of the object:
// its file access runs with the user's uid, gid and groups; other threads
// keep the service's identity. Without a token nothing changes.

#include "Platform/Process/ThreadIdentity.h"
#include "Platform/Token/Token.h"

#include <memory>

namespace VL::ProcessProvider {

class ImpersonateUser {
public:
    explicit ImpersonateUser(std::shared_ptr<VL::Platform::Token> token);
    ~ImpersonateUser();
    ImpersonateUser(const ImpersonateUser&) = delete;
    ImpersonateUser& operator=(const ImpersonateUser&) = delete;

    bool impersonated = false;

private:
    std::unique_ptr<VL::Platform::ThreadIdentity> _identity;
};

}  // namespace VL::ProcessProvider
