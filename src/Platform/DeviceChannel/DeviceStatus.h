#pragma once
// Status numbers of device requests: Windows error numbers, as the callers expect them.
#include <cstdint>

namespace VL::Platform::DeviceStatus {

inline constexpr std::uint32_t Success = 0;
inline constexpr std::uint32_t InvalidFunction = 1;     // unknown control code
inline constexpr std::uint32_t FileNotFound = 2;        // no such device / nobody serves it
inline constexpr std::uint32_t AccessDenied = 5;
inline constexpr std::uint32_t InvalidHandle = 6;       // the handle was closed
inline constexpr std::uint32_t NotReady = 21;
inline constexpr std::uint32_t GenFailure = 31;         // the connection to the device broke
inline constexpr std::uint32_t InvalidParameter = 87;   // wrong input size or content
inline constexpr std::uint32_t InsufficientBuffer = 122;
inline constexpr std::uint32_t NotFound = 1168;

}  // namespace VL::Platform::DeviceStatus
