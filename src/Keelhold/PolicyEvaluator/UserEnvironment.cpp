#include "Keelhold/PolicyEvaluator/UserEnvironment.h"

#include "Platform/Locations/Locations.h"
#include "Platform/Text/Utf.h"

#include <cwctype>
#include <fstream>

namespace VL::PolicyEvaluator {

UserEnvironment::UserEnvironment(std::shared_ptr<VL::Platform::Token> token) : _token(std::move(token)) {}

bool UserEnvironment::load()
{
    _values.clear();
    _loaded = false;
    if (!_token) return false;
    // The machine-wide names of the root-owned environment file.
    std::ifstream in(VL::Platform::Locations::root() / "etc/vlagent/environment");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos || equals == 0) continue;
        std::wstring name = VL::Platform::Text::fromUtf8(line.substr(0, equals));
        for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
        _values[name] = VL::Platform::Text::fromUtf8(line.substr(equals + 1));
    }
    _loaded = true;
    return true;
}

bool UserEnvironment::isLoaded() const { return _loaded; }

std::optional<std::wstring> UserEnvironment::find(const std::wstring& upperName)
{
    if (!_loaded && !load()) return std::nullopt;
    const auto it = _values.find(upperName);
    if (it == _values.end()) return std::nullopt;
    return it->second;
}

const std::shared_ptr<VL::Platform::Token>& UserEnvironment::token() const { return _token; }

}  // namespace VL::PolicyEvaluator
