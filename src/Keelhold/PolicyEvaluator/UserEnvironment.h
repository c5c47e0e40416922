#pragma once
// A user's environment variables for path rules and reporting filters, loaded on first need
// from the user's token (the account and the machine-wide file, never the user's own process
// environment) through the process-wide UserEnvironmentCache. Used by one worker thread at a
// time; what variables() hands out is shared and immutable.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Keelhold/PolicyEvaluator/UserEnvironmentCache.h"
#include "Platform/Token/Token.h"

namespace VL::PolicyEvaluator {

class UserEnvironment {
public:
    using Variables = UserEnvironmentCache::Variables;

    explicit UserEnvironment(std::shared_ptr<VL::Platform::Token> token);
    bool load();                      // clears; on failure stays unloaded (next need retries)
    // The same, with the environment's inputs as the caller has just read them.
    bool load(const VL::Platform::EnvironmentInputs& inputs);
    bool isLoaded() const;
    // The value of an upper-case name, loading on first need; nullopt when not set.
    std::optional<std::wstring> find(const std::wstring& upperName);
    // Every variable, loading on first need; nullptr when the environment cannot be built.
    std::shared_ptr<const Variables> variables();
    const std::shared_ptr<VL::Platform::Token>& token() const;

private:
    std::shared_ptr<VL::Platform::Token> _token;
    std::shared_ptr<const Variables> _variables;
};

}  // namespace VL::PolicyEvaluator
