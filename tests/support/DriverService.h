#pragma once
// Registers the stand-in driver as the service "VlDriver", as the install step does: a kernel
// driver of system start, restarted by three failure actions without delay, that holds program
// starts in one folder, or (no folder) those of the whole machine; `extra` are further
// arguments ("--control PATH").
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Text/Utf.h"

namespace VL::Test {

// Empty on success, else what failed (with the Windows error).
inline std::string registerDriverService(const std::filesystem::path& driverProgram,
                                         const std::filesystem::path& watched, int deadlineMs,
                                         const std::vector<std::string>& extra = {})
{
    namespace Svc = VL::Platform::Service;
    Svc::ServiceConfig config;
    config.type = Svc::ServiceType::KernelDriver;
    config.startType = Svc::StartType::System;
    std::string line = "\"" + driverProgram.string() + "\"";
    if (!watched.empty()) line += " --watch \"" + watched.string() + "\"";
    line += " --deadline-ms " + std::to_string(deadlineMs);
    for (const auto& argument : extra) line += " \"" + argument + "\"";
    config.imagePath = VL::Platform::Text::fromUtf8(line);
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    const auto service = manager ? manager->createService(L"VlDriver", config, error) : std::nullopt;
    if (!service) return "the driver service could not be registered (error " + std::to_string(error) + ")";
    Svc::FailureActions actions;
    actions.actions.assign(3, Svc::FailureAction{Svc::FailureAction::Type::Restart, 0});
    error = service->setFailureActions(actions);
    if (error != 0) return "the driver's failure actions could not be set (error " + std::to_string(error) + ")";
    return "";
}

}  // namespace VL::Test
