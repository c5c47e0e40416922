#pragma once
// The install folder ("Application Path") as a folder of this system: a value in Windows form
// goes through the drive map. Every program finds its sibling folders (vl_bin, vl_data,
// vl_logs, vl_plugin) from it.
#include <string>

namespace VL {

// Ends with "/"; empty when the value is missing or its drive is not mapped.
std::wstring installFolderPath();

}  // namespace VL
