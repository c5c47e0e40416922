#pragma once
// The small machine and per-user facts that fill or reset a user's Settings row: the defaults
// of a new row, the part every server settings message supplies again, environment values,
// the machine GUID, the time-zone biases, the last logon and the DNS domain. No state; any
// thread. Failures are logged (category GENERAL) and given as "", -1 or false; nothing throws.
//
// On Linux: the machine GUID is /etc/machine-id (Locations::machineIdFile) in GUID form;
// COMPUTERNAME is the host name in capitals, the domain of every local account, whatever the
// service's environment says; a local account's last logon comes from lastlog, a token's
// logon time from its session's utmp entry; local accounts have no DNS domain.
#include "VlAgentCommon/DBAdapter/Entities/SettingsEntity.h"

#include <cstdint>
#include <memory>
#include <string>

namespace VL::Platform {
class Token;
}

namespace VL::UserContextManager {

class UserContext;

class UserSettingsHelper {
public:
    // Defaults of a new user; identity, machine, server host, time columns and IsDriverEnabled
    // stay as they are.
    static void setDefaultSettings(VL::DBAdapter::Entities::SettingsEntity& row);
    // Empties what every settings message of the server supplies again.
    static void clearPolicySettings(VL::DBAdapter::Entities::SettingsEntity& row);

    // The value in the service process; "" when unset or longer than 65534 characters.
    static std::wstring getEnvironmentVariable(const std::wstring& name);
    // 8-4-4-4-12 lower case; "" (ERROR logged) when there is none.
    static std::wstring getMachineGuid();
    // Minutes east of UTC of standard time.
    static std::int32_t getTimeZoneBias();
    // How many minutes daylight-saving time adds; 0 for a zone without it.
    static std::int32_t getDaylightBias();

    // Seconds since 1970, -1 when unknown. A local account (MachineName equals UserDomain,
    // not SYSTEM) asks lastlog first; zero or failure falls back to the context's token.
    static std::int64_t getLastLogonTime(const VL::DBAdapter::Entities::SettingsEntity& row,
                                         const UserContext* context);
    // The lastlog time of the account named UserName: 0 never, -1 (WARN) on failure.
    static std::int64_t getLastLogonTimeNetUser(const VL::DBAdapter::Entities::SettingsEntity& row);
    // The logon time of the session of the context's token; -1 without one.
    static std::int64_t getLastLogonTimeFromToken(const UserContext* context);

    // Empties dnsDomain; false without a token, and (WARN) when the session source cannot be
    // read; otherwise true, with the session's DNS domain when its logon domain is `domain`
    // (ignoring case). A process without a session (a daemon's, root's) has no DNS domain.
    static bool getUserDnsDomain(const std::shared_ptr<VL::Platform::Token>& token, const std::wstring& domain,
                                 std::wstring& dnsDomain);
};

}  // namespace VL::UserContextManager
