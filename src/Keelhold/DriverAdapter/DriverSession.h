#pragma once
// The input of IOCTL_OPEN_SESSION: 16,424 bytes, written field by field.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Keelhold/DriverAdapter/DriverProtocol.h"

namespace VL::DriverAdapter {

struct DriverSession {
    static constexpr std::size_t EVENT_HANDLE_OFFSET = 0;
    static constexpr std::size_t SETTING_A_OFFSET = 8;
    static constexpr std::size_t SETTING_B_OFFSET = 12;
    static constexpr std::size_t SETTING_C_OFFSET = 16;
    static constexpr std::size_t SETTING_D_OFFSET = 20;
    static constexpr std::size_t PATH_OFFSET = 40;
    static constexpr std::size_t PATH_CHARS = 8192;

    using Bytes = std::array<std::uint8_t, DRIVER_SESSION_SIZE>;

    std::uint64_t eventHandle = 0;
    std::uint32_t settingA = 0;
    std::uint32_t settingB = 0;
    std::uint16_t settingC = 0;
    std::uint32_t settingD = 0;
    std::wstring path;

    // The values the service sends for every session, with the given event handle.
    static DriverSession standard(std::uint64_t eventHandle);

    // Reserved bytes are zero; the path is cut to 8191 UTF-16 units and NUL-terminated.
    Bytes toBytes() const;
    // Reads a record; false when `size` is not exactly the record size.
    static bool fromBytes(const std::uint8_t* bytes, std::size_t size, DriverSession& out);
};

static_assert(DriverSession::PATH_OFFSET + DriverSession::PATH_CHARS * 2 == DRIVER_SESSION_SIZE);
static_assert(DriverSession::SETTING_D_OFFSET + 4 + 16 == DriverSession::PATH_OFFSET);

}  // namespace VL::DriverAdapter
