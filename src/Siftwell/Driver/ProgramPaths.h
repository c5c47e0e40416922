#pragma once
// The scanner's two program-wide texts from its command line: the path of the messenger's
// path file and the scan roots (";"-separated). Filled once by the argument check, before the
// driver is built; read by the driver's construction.
#include <string>

namespace VL::Scan {

std::wstring& programMessagePath();
std::wstring& programScanPath();

}  // namespace VL::Scan
