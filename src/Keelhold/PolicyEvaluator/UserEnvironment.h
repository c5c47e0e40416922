#pragma once
// A user's environment variables for path rules and reporting filters, loaded on first need
// from the user's token (the account and the machine-wide file, never the user's own process
// environment). Used by one worker thread at a time.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Token/Token.h"

namespace VL::PolicyEvaluator {

class UserEnvironment {
public:
    explicit UserEnvironment(std::shared_ptr<VL::Platform::Token> token);
    bool load();                      // clears; on failure stays unloaded (next need retries)
    bool isLoaded() const;
    // The value of an upper-case name, loading on first need; nullopt when not set.
    std::optional<std::wstring> find(const std::wstring& upperName);
    const std::shared_ptr<VL::Platform::Token>& token() const;

private:
    std::shared_ptr<VL::Platform::Token> _token;
    std::map<std::wstring, std::wstring> _variables;
    bool _loaded = false;
};

}  // namespace VL::PolicyEvaluator
