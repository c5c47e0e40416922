#pragma once
// The driver services as they are when the stand-in driver runs: installed, demand start,
// running. For tests and benchmarks that need an initialised adapter and no services.
#include "Keelhold/DriverAdapter/DriverServices.h"

namespace VL::Test {

inline VL::DriverAdapter::DriverServices runningDriverServices() {
    VL::DriverAdapter::DriverServices services;
    services.queryStartType = [](const std::wstring&, std::uint32_t& type) {
        type = VL::DriverAdapter::SERVICE_DEMAND_START;
        return 0;
    };
    services.changeStartType = [](const std::wstring&, std::uint32_t) { return 0; };
    services.waitForServiceStatus = [](std::uint32_t state, const std::wstring&, int, int) {
        return state == VL::DriverAdapter::SERVICE_RUNNING;
    };
    services.start = [](const std::wstring&, int, int, int) { return 0; };
    services.stopService = [](const std::wstring&, int, int) { return 0; };
    return services;
}

}  // namespace VL::Test
