#pragma once
// The details that go with a verdict.
#include <cstdint>
#include <string>

namespace VL::ProcessProvider {

struct ReplyEvent {
    std::uint32_t processId = 0;       // process of the evaluated image
    // -1 none, 0 temporary allow, 2 filtered system modifications, 3 all system modifications.
    std::int32_t extendedTrust = -1;
    std::wstring extendedRuleUUID;
    std::wstring executableHash;       // SHA-1, 40 hexadecimal characters
    // An allow that holds for whoever opens the file (no user's policy restricts the content,
    // no trust, settings or reported event stood behind it): the driver may cache it.
    bool holdsForAnyOpener = false;
    // The VerdictEpoch that decision was taken in: past it the allow is not cached.
    std::uint64_t verdictEpoch = 0;
};

}  // namespace VL::ProcessProvider
