#pragma once
// Each user's environment variables from UserEnvironmentBlock (names upper-cased, the first
// entry of a name winning), kept per user while the block's inputs (EnvironmentInputs) stay as
// they were when it was built: every program start of a user reads the same ones. A block that
// could not be built is not kept (the next need tries again). Thread-safe.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "Platform/Environment/EnvironmentInputs.h"

namespace VL::PolicyEvaluator {

class UserEnvironmentCache {
public:
    using Variables = std::map<std::wstring, std::wstring>;

    // nullptr when the account is unknown. `inputs` read just now (EnvironmentInputs::now()).
    static std::shared_ptr<const Variables> get(uid_t uid, VL::Platform::EnvironmentInputs inputs);

    // Past this many users the cache starts over.
    static constexpr std::size_t kMaxUsers = 64;
};

}  // namespace VL::PolicyEvaluator
