#pragma once
// The user of the session whose display the tray program shows on, in place of the terminal
// services' query of the current session: the owner of a utmp USER_PROCESS entry on that
// display (its line or its login process's DISPLAY names it), else of a logind session whose
// record names the display. Given as "DOMAIN\user", as process owners are named.
#include <filesystem>
#include <optional>
#include <string>

namespace VL::Tray {

// nullopt when no session on `display` is found (or display is empty). The login process's
// environment can only be read for processes of our own user or as root: another user's
// session is then known by its utmp line or its logind record alone.
std::optional<std::wstring> displaySessionUser(const std::string& display, const std::filesystem::path& utmpFile,
                                               const std::filesystem::path& logindSessions);

// The system's logind session records.
inline const std::filesystem::path kLogindSessions = "/run/systemd/sessions";

}  // namespace VL::Tray
