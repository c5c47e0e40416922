#pragma once
// The host's command line:
//   vlmsi call LIBRARY [--refuse-set NAME]... ACTION... [NAME=VALUE]...
//   vlmsi install-password
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace VL::Vlmsi {

struct CallCommand {
    std::string library;
    std::vector<std::string> actions;                             // in the order given
    std::vector<std::pair<std::string, std::string>> properties;  // NAME=VALUE, in order
    std::vector<std::string> refusedSets;
};
struct InstallPasswordCommand {};
struct HelpCommand {};

using Command = std::variant<CallCommand, InstallPasswordCommand, HelpCommand>;

// Throws std::invalid_argument with the reason for a command line that is not one of these.
Command parseCommandLine(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace VL::Vlmsi
