#pragma once
// Where the scanner keeps its files and whether its debug switch is on.
#include <memory>
#include <string>

#include "Platform/Process/ProcessHandle.h"

namespace VL::Scan {

// The folders below lie in the install folder (VL::installFolderPath: the registered one, else
// the program's own), never in the working directory.
// <install folder>/vl_logs/
std::wstring logFolder();
// <install folder>/vl_data/Siftwell.db; the folder is made when missing.
std::wstring databasePath();

}  // namespace VL::Scan

// True only when the diagnostic value "DebugScan" is exactly the debug switch text.
bool isDebugScan();
// The process that started this one, nullptr when it has ended. Opened on the first call
// (the program's first step: an orphan is handed to another parent, which must not pass
// for the one that started it) and held until process exit.
std::shared_ptr<VL::Platform::ProcessHandle> getParentProcessHandle();
