#pragma once
// Strict readers of the fields of one scripted command: a field left out takes its default,
// a field of the wrong type or out of range is the script's error (FieldError), never a
// silent default.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace VlDriver {

struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T>
T unsignedField(const nlohmann::json& command, const char* name, T fallback) {
    const auto it = command.find(name);
    if (it == command.end()) return fallback;
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
        throw FieldError("field \"" + std::string(name) + "\" must be an unsigned integer up to " +
                         std::to_string(max) + ", not " + it->dump());
    }
    return static_cast<T>(it->get<std::uint64_t>());
}

inline std::string textField(const nlohmann::json& command, const char* name,
                             const std::string& fallback) {
    const auto it = command.find(name);
    if (it == command.end()) return fallback;
    if (!it->is_string()) {
        throw FieldError("field \"" + std::string(name) + "\" must be a string, not " + it->dump());
    }
    return it->get<std::string>();
}

inline bool flagField(const nlohmann::json& command, const char* name, bool fallback) {
    const auto it = command.find(name);
    if (it == command.end()) return fallback;
    if (!it->is_boolean()) {
        throw FieldError("field \"" + std::string(name) + "\" must be true or false, not " + it->dump());
    }
    return it->get<bool>();
}

}  // namespace VlDriver
