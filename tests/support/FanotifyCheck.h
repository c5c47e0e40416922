#pragma once
// Whether the tests that hold program starts can run here: exec permission events need root
// and a kernel and file system that give them.
#include <filesystem>
#include <string>

namespace VL::Test {

// Why exec permission events cannot be had for `folder` here, or empty when they can.
std::string fanotifyUnavailable(const std::filesystem::path& folder);

}  // namespace VL::Test
