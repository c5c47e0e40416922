#pragma once
// The environment of a program started in a user's session: nothing of the service's own
// environment but its VL_* locations, the account's HOME, USER, LOGNAME and SHELL from passwd,
// a fixed PATH, and from the user's own process (its /proc/<pid>/environ) only the session's
// display and locale: DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE, LANG and LC_*. A value from the user's process
// is taken only when it is at most 4096 bytes and holds no control character.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform {

inline constexpr const char* kSessionPath = "/usr/local/bin:/usr/bin:/bin";

// "NAME=value" lines; nullopt when the account has no passwd entry.
std::optional<std::vector<std::string>> sessionEnvironment(uid_t uid, pid_t sourcePid);

// NAME -> value of /proc/<pid>/environ (at most 1 MiB read); empty when unreadable.
std::map<std::string, std::string> readProcessEnvironment(pid_t pid);

}  // namespace VL::Platform
