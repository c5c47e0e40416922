#include "Keelhold/PolicyEvaluator/UserEnvironment.h"

#include "Platform/Environment/UserEnvironmentBlock.h"

#include <cwctype>

namespace VL::PolicyEvaluator {

UserEnvironment::UserEnvironment(std::shared_ptr<VL::Platform::Token> token) : _token(std::move(token)) {}

bool UserEnvironment::load()
{
    _variables.clear();
    _loaded = false;
    if (!_token) {
        return false;
    }
    const auto block = VL::Platform::UserEnvironmentBlock::build(_token->uid());
    if (!block) {
        return false;
    }
    for (const std::wstring& entry : *block) {
        const std::size_t eq = entry.find(L'=');
        if (eq == std::wstring::npos || eq == 0) {
            continue;
        }
        std::wstring name = entry.substr(0, eq);
        for (auto& c : name) {
            c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
        }
        _variables.emplace(std::move(name), entry.substr(eq + 1));  // the first of a name wins
    }
    _loaded = true;
    return true;
}

bool UserEnvironment::isLoaded() const { return _loaded; }

std::optional<std::wstring> UserEnvironment::find(const std::wstring& upperName)
{
    if (upperName.empty() || (!_loaded && !load())) {
        return std::nullopt;
    }
    const auto it = _variables.find(upperName);
    if (it == _variables.end()) {
        return std::nullopt;
    }
    return it->second;
}

const std::shared_ptr<VL::Platform::Token>& UserEnvironment::token() const { return _token; }

}  // namespace VL::PolicyEvaluator
