#pragma once
// One row of the main database's Settings table: one user known to the agent (the SYSTEM
// account's row, SID "S-1-5-18", carries the machine-wide values). Fields are named like the
// columns and kept in table order; -1 means "not set" in integer, Bool3 and enumeration fields.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Enums/TypeName.h"

namespace VL::DBAdapter::Entities {

struct SettingsEntity {
    std::int64_t SettingsID = 0;
    std::wstring UserUUID;
    std::wstring UserSID;
    std::wstring UserName;
    std::wstring MachineName;
    std::wstring MachineUUID;
    std::wstring UserDomain;
    std::wstring UserDnsDomain;
    VL::Enums::ClientState ClientState = VL::Enums::ClientState::NeverConnected;
    bool IsVLEnabled = false;
    std::wstring ServerUUID;
    std::wstring ServerVersion;
    std::wstring PolicyUUID;
    std::wstring PolicyDescription;
    std::int32_t PolicyIsUserSpecific = -1;  // Bool3
    VL::Enums::ClientLockdownMode RequestedLockdownMode = VL::Enums::ClientLockdownMode::Undefined;
    std::wstring ReportLockdownAsPolicyRuleUUID;
    std::int32_t DisablePreemptiveKernelModeAccessPrevention = -1;  // Bool3
    std::wstring PrimaryServerEndpointURI;
    std::int32_t RequiresSecureConnection = -1;  // Bool3
    std::wstring ProxyAddress;
    std::wstring ProxyProtocol;
    std::wstring ProxyAuthUser;
    std::wstring ProxyAuthPassword;
    std::int32_t ProxyUseSystemSettings = -1;  // Bool3
    std::int32_t OnlineValidationIntervalSeconds = -1;
    std::int32_t PollingIntervalSeconds = -1;
    std::int32_t MinimumReportingIntervalSeconds = -1;
    std::vector<std::int32_t> PushNotificationListenerPortRange;
    VL::Enums::SendReportsFor SendReportsFor = VL::Enums::SendReportsFor::Undefined;
    std::vector<std::wstring> SelectedRulesForReporting;
    std::vector<std::wstring> DoNotReportPathsStartingWith;
    std::int32_t DisplaySystemTrayMenu = -1;  // Bool3
    std::int32_t DisplayNotifications = -1;   // Bool3
    std::int32_t InventoryScanIntervalSeconds = -1;
    std::int64_t InventoryScanFirstTime = -1;
    VL::Enums::LogLevel LogLevel = VL::Enums::LogLevel::Undefined;
    std::int32_t LogMaxSizeMegabytes = -1;
    std::int32_t LogMinAgeDays = -1;
    VL::Enums::PolicyRuleType PolicyTypeIfNoneMatch = VL::Enums::PolicyRuleType::Undefined;
    std::wstring ReportNoneMatchAsPolicyRuleUUID;
    VL::Enums::PolicyRuleType PolicyTypeIfNewContentAndOffline = VL::Enums::PolicyRuleType::Undefined;
    VL::Enums::PolicyRuleType PolicyTypeIfAgentNoneOperational = VL::Enums::PolicyRuleType::Undefined;
    std::wstring UsePolicyForUserUUID;
    std::wstring ServerHost;
    std::int64_t LastServerConnection = -1;
    std::int64_t LastConnectionFailure = -1;
    std::int64_t LastEventReport = -1;
    std::int64_t LastPolicyUpdate = -1;
    std::int64_t LastInventoryScan = -1;
    std::int64_t LastInventoryReport = -1;
    std::int64_t LastEvent = -1;
    std::int64_t EventsAggregationStart = -1;
    std::wstring HttpLastModified;
    std::wstring HttpETag;
    bool IsLockdownEnabled = false;
    bool IsDriverEnabled = false;

    bool operator==(const SettingsEntity&) const = default;
};

// A caller's own copy of a row, to change and hand back to a write.
std::unique_ptr<SettingsEntity> makeSettingsEntityCopy(const SettingsEntity& entity);

}  // namespace VL::DBAdapter::Entities

VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::SettingsEntity, "struct VL::DBAdapter::Entities::SettingsEntity")
