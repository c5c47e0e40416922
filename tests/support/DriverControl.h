#pragma once
// The stand-in driver's control socket, as the end-to-end tests use it.
#include <filesystem>

#include <nlohmann/json.hpp>

namespace VL::Test {

// One scripted command on the driver's control socket and its reply (null when none came
// within 10 s).
nlohmann::json driverCommand(const std::filesystem::path& control, const nlohmann::json& command);

}  // namespace VL::Test
