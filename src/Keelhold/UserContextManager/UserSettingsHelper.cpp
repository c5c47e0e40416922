/*
 * Fills and resets Settings rows and looks up facts about the machine and the user. The two reset
 * methods work only on the row they are given, and the lookups pass platform answers on, turning
 * failures into the result values callers test for. The last logon has two sources: the account's
 * own record for local users, then the session behind the context's token. Failures are logged
 * with Windows error numbers, although the lookups go through the platform layer.
 */
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Text/NoCase.h"

#include "Keelhold/UserContextManager/UserContext.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Sessions/Sessions.h"
#include "Platform/SystemFacts/SystemFacts.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <filesystem>

namespace VL::UserContextManager {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;
namespace En = VL::Enums;

namespace {

// The limit counts the terminating zero, so the longest value that passes has 65534 characters.
constexpr std::size_t EnvironmentBufferCharacters = 65535;
// Windows error numbers of the failures the log lines report.
constexpr int ErrorFileNotFound = 2;
constexpr int ErrorAccessDenied = 5;
constexpr int ErrorReadFault = 30;
constexpr int ErrorInvalidData = 13;
constexpr int ErrorNoSuchLogonSession = 1312;
constexpr int NerrUserNotFound = 2221;

// The well-known SID of the local SYSTEM account, which has no account record of its own to ask
// for a last logon.
constexpr const wchar_t* SystemSid = L"S-1-5-18";

}  // namespace

// Resets field by field, so a column added to the entity keeps its old value until it gets a line
// here.
void UserSettingsHelper::setDefaultSettings(SettingsEntity& row)
{
    row.ClientState = En::ClientState::NeverConnected;
    row.IsVLEnabled = true;
    row.ServerUUID.clear();
    row.ServerVersion.clear();
    row.PolicyUUID.clear();
    row.PolicyDescription.clear();
    row.PolicyIsUserSpecific = -1;
    row.RequestedLockdownMode = En::ClientLockdownMode::Undefined;
    row.ReportLockdownAsPolicyRuleUUID.clear();
    row.DisablePreemptiveKernelModeAccessPrevention = -1;
    row.PrimaryServerEndpointURI.clear();
    row.RequiresSecureConnection = -1;
    row.ProxyAddress.clear();
    row.ProxyProtocol.clear();
    row.ProxyAuthUser.clear();
    row.ProxyAuthPassword.clear();
    row.ProxyUseSystemSettings = -1;
    // These intervals are in seconds: validation every 2 minutes, polling every 15 minutes,
    // reports at least 2 hours apart. The inventory interval further down is one day.
    row.OnlineValidationIntervalSeconds = 120;
    row.PollingIntervalSeconds = 900;
    row.MinimumReportingIntervalSeconds = 7200;
    row.PushNotificationListenerPortRange.clear();
    row.SendReportsFor = En::SendReportsFor::DeniedEvents;
    row.SelectedRulesForReporting.clear();
    row.DoNotReportPathsStartingWith.clear();
    row.DisplaySystemTrayMenu = 1;
    row.DisplayNotifications = 1;
    row.InventoryScanIntervalSeconds = 86400;
    row.InventoryScanFirstTime = -1;
    row.LogLevel = En::LogLevel::Undefined;
    row.LogMaxSizeMegabytes = -1;
    row.LogMinAgeDays = -1;
    row.PolicyTypeIfNoneMatch = En::PolicyRuleType::AllowExecution;
    row.ReportNoneMatchAsPolicyRuleUUID.clear();
    row.PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::AllowExecution;
    row.PolicyTypeIfAgentNoneOperational = En::PolicyRuleType::AllowExecution;
    // The validators belong to the policy last received. They are emptied together with
    // PolicyUUID, so a reset row does not claim to hold a policy it no longer has.
    row.HttpLastModified.clear();
    row.HttpETag.clear();
    row.IsLockdownEnabled = false;
}

// Narrower than setDefaultSettings: client state, server and policy UUIDs, intervals, rule types
// and HTTP validators keep their values. A field belongs here only if the next settings message
// supplies it again, otherwise its value is lost.
void UserSettingsHelper::clearPolicySettings(SettingsEntity& row)
{
    row.PolicyDescription.clear();
    row.PrimaryServerEndpointURI.clear();
    row.ProxyAddress.clear();
    row.ProxyProtocol.clear();
    row.ProxyAuthUser.clear();
    row.ProxyAuthPassword.clear();
    row.ProxyUseSystemSettings = -1;
    row.PushNotificationListenerPortRange.clear();
    row.SelectedRulesForReporting.clear();
    row.DoNotReportPathsStartingWith.clear();
    row.LogLevel = En::LogLevel::Undefined;
    row.LogMaxSizeMegabytes = -1;
    row.LogMinAgeDays = -1;
}

std::wstring UserSettingsHelper::getEnvironmentVariable(const std::wstring& name)
{
    std::wstring value;
    // The name is compared without regard to case, so "ComputerName" also takes this branch and
    // never reaches the process environment.
    if (VL::Platform::Text::equalsNoCase(name, L"COMPUTERNAME")) {
        // The system's name for the machine, not a value the starter of the service chose.
        value = VL::Platform::Accounts::domainName();
    } else if (const char* raw = std::getenv(toUtf8(name).c_str())) {
        value = fromUtf8(raw);
        // A value that is too long is dropped whole rather than cut: 65534 characters pass, 65535
        // give an empty string.
        if (value.size() >= EnvironmentBufferCharacters) value.clear();
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Get Environment Valuable (%s) = %s", name, value);
    return value;
}

std::wstring UserSettingsHelper::getMachineGuid()
{
    const std::filesystem::path file = VL::Platform::Locations::machineIdFile();
    if (auto guid = VL::Platform::SystemFacts::machineGuid(file.string())) return *guid;
    std::error_code error;
    // Chooses only the number for the log: 13 when the file exists but gave no GUID, 2 when there
    // is no regular file. The overload with an error code keeps the check from throwing on a path
    // that cannot be read.
    const int code = std::filesystem::is_regular_file(file, error) ? ErrorInvalidData : ErrorFileNotFound;
    VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"Error occurs while getting machine uuid.  Errorcode = %d", code);
    return {};
}

std::int32_t UserSettingsHelper::getTimeZoneBias() { return VL::Platform::SystemFacts::timeZoneBiases().bias; }

std::int32_t UserSettingsHelper::getDaylightBias()
{
    return VL::Platform::SystemFacts::timeZoneBiases().daylightBias;
}

std::int64_t UserSettingsHelper::getLastLogonTime(const SettingsEntity& row, const UserContext* context)
{
    // An account counts as local when its domain is the machine's own name; the comparison is
    // exact, including case. Domain users and SYSTEM go straight to the token.
    if (row.UserSID != SystemSid && row.MachineName == row.UserDomain) {
        const std::int64_t time = getLastLogonTimeNetUser(row);
        // Both 0 (never logged on) and -1 (lookup failed) fall through to the token, so a user
        // with a live session can still get a time.
        if (time > 0) return time;
    }
    return getLastLogonTimeFromToken(context);
}

std::int64_t UserSettingsHelper::getLastLogonTimeNetUser(const SettingsEntity& row)
{
    const auto uid = VL::Platform::Accounts::uidOfName(row.UserName);
    if (!uid) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"NetUserGetInfo failed with ntstatus=%d, error=%d.",
               NerrUserNotFound, 0);
        return -1;
    }
    // Two lookups can fail, first name to uid and then uid to logon record. Each gives -1 with its
    // own number in the log, 2221 or 2, while an account that never logged on gives 0 and no
    // warning.
    const auto time = VL::Platform::Sessions::lastLogon(*uid);
    if (!time) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"NetUserGetInfo failed with ntstatus=%d, error=%d.",
               ErrorFileNotFound, ErrorFileNotFound);
        return -1;
    }
    return *time;
}

std::int64_t UserSettingsHelper::getLastLogonTimeFromToken(const UserContext* context)
{
    if (context == nullptr) return -1;
    // getToken takes the manager's lock, so this method and getLastLogonTime must not be called
    // with it held. The local shared pointer keeps the token alive through the session lookup.
    const auto token = context->getToken();
    if (!token) return -1;
    // Session ids start at 1 here; a smaller one means the process belongs to no session, so there
    // is no logon time to look up.
    if (token->sessionId() < 1) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"GetTokenInformation failed with error=%d.",
               ErrorNoSuchLogonSession);
        return -1;
    }
    const std::int64_t time = VL::Platform::Sessions::sessionLogonTime(token->sessionId());
    // Zero and negative times are both turned into -1, so callers have a single value for
    // "unknown".
    if (time <= 0) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"No LoginTime");
        return -1;
    }
    return time;
}

bool UserSettingsHelper::getUserDnsDomain(const std::shared_ptr<VL::Platform::Token>& token,
                                          const std::wstring& domain, std::wstring& dnsDomain)
{
    // Emptied first, so no return path leaves a name from an earlier call behind.
    dnsDomain.clear();
    if (!token) return false;
    int error = 0;
    const auto sessionDns = VL::Platform::Sessions::logonDnsDomain(*token, &error);
    if (!sessionDns) {
        // A permission failure is logged as 5 (access denied), and any other failure to read as
        // 30.
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"LsaGetLogonSessionData failed with error=%d.",
               error == EACCES || error == EPERM ? ErrorAccessDenied : ErrorReadFault);
        return false;
    }
    // The name is handed out only when the token's account belongs to the domain asked about:
    // "HOST1" matches "host1", while another domain leaves dnsDomain empty. The result is still
    // true then, because the lookup itself worked; callers tell "no DNS domain" from "could not
    // find out" by the return value.
    if (!sessionDns->empty() &&
        VL::Platform::Text::equalsNoCase(VL::Platform::Accounts::domainOfUid(token->uid()), domain)) {
        dnsDomain = *sessionDns;
    }
    return true;
}

}  // namespace VL::UserContextManager
