#pragma once
// The facts classifyProcess reads about a process, as plain text checks, so the cases of the
// cgroup and environment formats can be shown without a process.
#include <string_view>

namespace VL::Platform::Sessions {

// Where a process's cgroups place it.
enum class CgroupPlace {
    Service,       // a path under /system.slice/ (started by the service manager)
    SessionScope,  // a path under /user.slice/ inside a session-*.scope (a login session)
    Elsewhere,     // anything else: the user manager, the root cgroup, a container's own tree
};

// cgroupText: /proc/<pid>/cgroup, v2 lines ("0::/path") and v1 lines ("id:controllers:path")
// alike. A service path on any line wins over a session scope on another.
CgroupPlace cgroupPlace(std::string_view cgroupText);

// environText: /proc/<pid>/environ (NUL-separated NAME=value entries). True when DISPLAY or
// WAYLAND_DISPLAY is set and not empty.
bool namesDisplay(std::string_view environText);

}  // namespace VL::Platform::Sessions
