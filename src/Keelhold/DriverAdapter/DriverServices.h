#pragma once
// The Windows-service operations the driver adapter needs for the two driver services, as
// function objects, so the adapter does not depend on how services are run. The service
// binds them to ServiceSetup; an operation left empty fails (the service counts as missing).
#include <cstdint>
#include <functional>
#include <string>

namespace VL::DriverAdapter {

inline constexpr std::uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

inline constexpr const wchar_t* DRIVER_SERVICE = L"VlDriver";
inline constexpr const wchar_t* DRIVER_HELPER_SERVICE = L"VlDriverHelper";

struct DriverServices {
    // QueryStartType: 0 with the start type written.
    std::function<int(const std::wstring& name, std::uint32_t& startType)> queryStartType;
    // ChangeStartType: 0 on success.
    std::function<int(const std::wstring& name, std::uint32_t startType)> changeStartType;
    // scWaitForServiceStatus: true when the service is in the state.
    std::function<bool(std::uint32_t state, const std::wstring& name, int checks, int waitMs)>
        waitForServiceStatus;
    // scStart: 0 when the service runs (also when it ran already).
    std::function<int(const std::wstring& name, int attempts, int waitMs, int checks)> start;
    // scStopService: 0 when the service stopped.
    std::function<int(const std::wstring& name, int checks, int waitMs)> stopService;
};

}  // namespace VL::DriverAdapter
