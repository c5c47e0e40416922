#pragma once
// One item for the trusted-source collector. Copied by value.
#include <cstdint>
#include <string>

namespace VL::ProcessProvider {

struct FileEvent {
    static constexpr std::int32_t STOP_ITEM = -1;
    static constexpr std::int32_t DRIVER_REINIT_ITEM = -2;

    static constexpr std::int32_t PROCESS_END = 4;
    static constexpr std::int32_t FILE_OPENED = 16;
    static constexpr std::int32_t FILE_RENAMED = 64;

    // Opener or renamer; 0 for a process-end item, -1 the stop item, -2 re-initialisation.
    std::int32_t processId = 0;
    std::wstring path;                  // NT path (the new name for a rename)
    std::int32_t extendedTrust = -1;
    std::wstring extendedRuleUUID;
    std::int32_t requestType = -1;      // 4, 16 or 64; -1 on marker items
    bool immediate = false;             // hash now with the opener's trust, or collect
    std::int64_t firstFailureTime = 0;  // seconds since 1970 of the first sharing violation
    std::int64_t lastAttemptTime = 0;   // seconds since 1970 of the last open attempt
};

}  // namespace VL::ProcessProvider
