#pragma once
// The custom actions the installer package calls, by these names. Each takes the installer
// session's handle and answers a Windows error number (0 go on, 1603 stop the installation).
#include "Platform/Installer/SessionAbi.h"

#define VL_VETTOR_EXPORT extern "C" __attribute__((visibility("default")))

VL_VETTOR_EXPORT unsigned int OpenServerHostDialog(VL::Platform::Installer::SessionHandle session);
VL_VETTOR_EXPORT unsigned int IsValidServerHost(VL::Platform::Installer::SessionHandle session);
VL_VETTOR_EXPORT unsigned int IsValidProxyHost(VL::Platform::Installer::SessionHandle session);
VL_VETTOR_EXPORT unsigned int IsValidAddonData(VL::Platform::Installer::SessionHandle session);
VL_VETTOR_EXPORT unsigned int OpenUninstallDialog(VL::Platform::Installer::SessionHandle session);
VL_VETTOR_EXPORT unsigned int InstallerMessage(VL::Platform::Installer::SessionHandle session);

// The signature every export has, for hosts that look them up by name.
using VettorAction = unsigned int (*)(VL::Platform::Installer::SessionHandle);
