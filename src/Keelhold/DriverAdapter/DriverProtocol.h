#pragma once
// The device, the control codes and the request types of the VlDriver protocol.
// Every record is little-endian; the record classes beside this header read and write
// them byte by byte.
#include <cstddef>
#include <cstdint>

namespace VL::DriverAdapter {

inline constexpr const wchar_t* DRIVER_DEVICE_NAME = L"\\\\.\\VlDriver";

constexpr std::uint32_t makeControlCode(std::uint32_t deviceType, std::uint32_t function,
                                        std::uint32_t method, std::uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr std::uint32_t VL_DEVICE_TYPE = 0x22;
inline constexpr std::uint32_t METHOD_BUFFERED = 0;
inline constexpr std::uint32_t FILE_ANY_ACCESS = 0;

inline constexpr std::uint32_t IOCTL_GET_EVENTS =
    makeControlCode(VL_DEVICE_TYPE, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_REPLY =
    makeControlCode(VL_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_OPEN_SESSION =
    makeControlCode(VL_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_END_SESSION =
    makeControlCode(VL_DEVICE_TYPE, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_PROTECT_PROCESS =
    makeControlCode(VL_DEVICE_TYPE, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_DISABLE_PROTECTION =
    makeControlCode(VL_DEVICE_TYPE, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_ALLOW_STOP =
    makeControlCode(VL_DEVICE_TYPE, 0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_REPORT_OPEN_FILES_ALL =
    makeControlCode(VL_DEVICE_TYPE, 0x80D, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_REPORT_OPEN_FILES_OFF =
    makeControlCode(VL_DEVICE_TYPE, 0x80E, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_REPORT_OPEN_FILES_PID =
    makeControlCode(VL_DEVICE_TYPE, 0x80F, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A request of this system's own, beside the protocol's codes: the service's verdicts may have
// changed (a new policy, lockdown turned on), so a driver that caches allowed files forgets
// them. No input, no output; a driver that does not know it answers 1 (invalid function),
// which the service takes as "nothing cached".
inline constexpr std::uint32_t IOCTL_FORGET_VERDICTS =
    makeControlCode(VL_DEVICE_TYPE, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A request of this system's own: what the service answers, user by user, for content outside
// the inventory without a hash (UnhashedAnswers.h gives the input). Sent with every forget.
// No output; a driver that does not know it answers 1 (invalid function).
inline constexpr std::uint32_t IOCTL_UNHASHED_ANSWERS =
    makeControlCode(VL_DEVICE_TYPE, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Sizes of the fixed records and of the event buffer.
inline constexpr std::size_t DRIVER_SESSION_SIZE = 16424;
inline constexpr std::size_t EVENT_BUFFER_SIZE = 131120;
inline constexpr std::size_t EVENT_ENTRY_HEADER_SIZE = 44;
inline constexpr std::size_t DRIVER_REPLY_SIZE = 24;
inline constexpr std::size_t PROCESS_ID_INPUT_SIZE = 8;

static_assert(EVENT_BUFFER_SIZE == 0x20030);

// Request types. Bit 0 is the end-of-events mark (odd: nothing further pending).
enum RequestType : std::uint32_t {
    REQUEST_NONE = 1,
    REQUEST_EXECUTE = 2,
    REQUEST_PROCESS_EXIT = 4,
    REQUEST_PROCESS_CREATE = 8,
    REQUEST_FILE_OPEN = 16,
    REQUEST_RENAME_SOURCE = 32,
    REQUEST_RENAME_TARGET = 64,
    REQUEST_EVENTS_LOST = 128,
    REQUEST_BUFFER_TOO_SMALL = 256,
    REQUEST_NOOP = 512,
};

// True for every value the protocol defines (1, 2-9 of the paired kinds, 128, 256, 512, 513).
bool isKnownRequestType(std::uint32_t requestType);

// The request type without its end-of-events mark; 128 and 256 stay as they are,
// unknown types are returned unchanged.
std::uint32_t requestKind(std::uint32_t requestType);

// Whether the service fetches again at once when this type ends a batch: even types,
// 256 and unknown types do; odd types and 128 do not.
bool fetchesAgainAfter(std::uint32_t requestType);

// Whether an entry of this type carries a path (execution, file open, rename).
bool carriesPath(std::uint32_t requestType);

}  // namespace VL::DriverAdapter
