/*
 * Holds a user's variables as a shared pointer, where null means not loaded. variables() and
 * find() call load() only while it is null, so a loaded set stays as it is until someone calls
 * load() again.
 */
#include "Keelhold/PolicyEvaluator/UserEnvironment.h"

namespace VL::PolicyEvaluator {

UserEnvironment::UserEnvironment(std::shared_ptr<VL::Platform::Token> token) : _token(std::move(token)) {}

bool UserEnvironment::load() { return load(VL::Platform::EnvironmentInputs::now()); }

bool UserEnvironment::load(const VL::Platform::EnvironmentInputs& inputs)
{
    // Assigned on failure too, so a failed reload drops the variables held before.
    _variables = _token ? UserEnvironmentCache::get(_token->uid(), inputs) : nullptr;
    return _variables != nullptr;
}

bool UserEnvironment::isLoaded() const { return _variables != nullptr; }

std::shared_ptr<const UserEnvironment::Variables> UserEnvironment::variables()
{
    if (!_variables) {
        load();
    }
    return _variables;
}

std::optional<std::wstring> UserEnvironment::find(const std::wstring& upperName)
{
    // An environment that cannot be built looks the same to the caller as an unset name.
    if (upperName.empty() || !variables()) {
        return std::nullopt;
    }
    const auto it = _variables->find(upperName);
    if (it == _variables->end()) {
        return std::nullopt;
    }
    return it->second;
}

const std::shared_ptr<VL::Platform::Token>& UserEnvironment::token() const { return _token; }

}  // namespace VL::PolicyEvaluator
