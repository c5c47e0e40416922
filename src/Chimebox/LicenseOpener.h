#pragma once
// Opens the licence page in the user's own viewer: the opener program (VL_CHIMEBOX_OPENER,
// default "xdg-open") run with the page's path as its one argument, an argument vector
// without a shell, not waited for.
#include <string>

namespace VL::Chimebox {

// The opener's program name or path.
std::string licenseOpener();

// True when the opener was started.
bool openLicensePage(const std::wstring& path);

}  // namespace VL::Chimebox
