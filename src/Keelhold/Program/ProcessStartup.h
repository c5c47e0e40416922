#pragma once
// What the service program does before it reads its command line: protect its own process,
// read the two diagnostic switches, and make the agent's folders in the install folder and
// hold them and the agent's programs open for the life of the process.
#include <cstdint>
#include <string>

namespace VL::Program {

// The diagnostic switches, false at process start, set only by readDiagnosticSwitches.
extern int DebugService;
extern bool XpProcessProtect;

// Other processes of our user may neither trace nor read us; 0 or the error.
std::uint32_t restrictProcessAccess();
// Sets the switches that are on (a switch once set stays set) and applies them.
void readDiagnosticSwitches();
// The install folder (VL::installFolderPath: the registered one, else the parent of the folder
// that holds the running program), with a trailing '/'.
std::wstring getInstallFolder();
// Makes vl_bin, vl_data, vl_logs and vl_ui in the install folder and keeps them and the four
// programs in vl_bin open until the process ends. Failures are ignored.
void createAndHoldFolders();

}  // namespace VL::Program
