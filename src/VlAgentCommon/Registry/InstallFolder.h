#pragma once
// The install folder as a folder of this system: the registered "Application Path" (a value in
// Windows form goes through the drive map), else the install folder of the running program's
// own image (the parent of the folder that holds it: <folder>/vl_bin/Keelhold.exe gives
// <folder>/). Never the working directory: a damaged agent key must not make a program open
// fresh databases or logs wherever it was started. Every program finds its sibling folders
// (vl_bin, vl_data, vl_logs, vl_plugin) from it.
#include <string>

#include "Platform/Registry/Registry.h"

namespace VL {

struct InstallFolder {
    std::wstring path;  // ends with "/"; empty only when neither source gives a folder
    bool registered = false;
    // Why the registered value was not taken (Ok when it was, or when it names no folder).
    VL::Platform::Registry::Result registry = VL::Platform::Registry::Result::Ok;
    std::wstring registeredValue;  // the value as read, also when it names no folder
};

InstallFolder findInstallFolder();
// findInstallFolder().path.
std::wstring installFolderPath();
// Once at a program's start, after its log is set up: nothing when the registered folder is
// used; a WARN when the value is missing or names no folder; an ERROR when the agent's key
// cannot be read (its values.json damaged or unreadable).
void logInstallFolderOrigin();

}  // namespace VL
