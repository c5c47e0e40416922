/*
 * Plain value records for the event groups and trusted hashes, filled from a row and bound back
 * through their column tables. Both are keyed by a 64-bit row id, where 0 counts as empty. They
 * hold no logic beyond equality, so counting events and widening a group's times is up to the code
 * that uses them.
 */
#pragma once
// The rows of the monitor database: aggregated execution events and trusted hashes.
#include <cstdint>
#include <string>
#include <vector>

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Enums/TypeName.h"

namespace VL::DBAdapter::Entities {

// One group of like execution events of one reporting window. Times are Unix seconds.
struct EventsEntity {
    std::int64_t EventID = 0;
    std::wstring UserUUID;
    std::wstring PolicyUUID;
    std::wstring PolicyDescription;
    VL::Enums::ClientState ClientState = VL::Enums::ClientState::Undefined;
    VL::Enums::ClientLockdownMode AppliedLockdownMode = VL::Enums::ClientLockdownMode::Undefined;
    bool UsingPreemptiveKernelModeAccessPrevention = false;
    // 0 is both the default and a real offset (UTC), so the record alone cannot show whether it
    // was ever set.
    std::int32_t TimeZoneOffsetMinutes = 0;
    std::int32_t TimeZoneDSTOffsetMinutes = 0;
    std::vector<std::wstring> IPAddressList;
    // This and the other times start at 0, unlike the settings row, where an unset time is -1.
    std::int64_t TimeOfFirstEvent = 0;
    std::int32_t NumberOfEvents = 0;
    std::wstring FileHash;
    std::wstring ProcessOwner;
    std::wstring ProcessCommandline;
    std::wstring ExecutionEnvironment;
    std::wstring AppliedRule;
    std::wstring AppliedRuleDescription;
    VL::Enums::ClientEventAction AppliedAction = VL::Enums::ClientEventAction::Undefined;
    std::wstring FileLocation;
    std::int64_t FileCreated = 0;
    std::int64_t FileLastModified = 0;
    std::wstring FileOwner;
    std::vector<std::wstring> Tags;
    std::int64_t TimeOfLastEvent = 0;
    std::int64_t ReportWindowStart = 0;
    std::int64_t ReportWindowEnd = 0;
    bool IsLocked = false;

    // Not a test for "same group": the id, count and times take part, and so does list order, so
    // tags {a, b} and {b, a} differ.
    bool operator==(const EventsEntity&) const = default;
};

struct TrustedHashesEntity {
    std::int64_t TrustedHashID = 0;
    std::wstring Hash;
    std::wstring PolicyRuleUUID;
    VL::Enums::ExtendedTrust ExtendedTrust = VL::Enums::ExtendedTrust::Undefined;

    bool operator==(const TrustedHashesEntity&) const = default;
};

}  // namespace VL::DBAdapter::Entities

VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::EventsEntity, "struct VL::DBAdapter::Entities::EventsEntity")
VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::TrustedHashesEntity, "struct VL::DBAdapter::Entities::TrustedHashesEntity")
