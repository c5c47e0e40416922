// MimeReader: the properties part into the user's settings row.
#include "Keelhold/MIME/MimeFieldReader.h"
#include "Keelhold/MIME/MimeReader.h"
#include "Keelhold/Transfer/EncryptedValue.h"
#include "Keelhold/Transfer/Response.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <cryptopp/misc.h>

#include <exception>

namespace VL::MIME {

namespace {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;
using F = MimeFieldReader;

// A required wide field into `column`.
bool requiredW(const CMimeBody& part, const char* name, std::wstring& column)
{
    bool missing = false;
    // The text is read into a local first and moved over only on success, so a missing field
    // returns false with the column unchanged.
    std::wstring value = F::getWString(part, name, true, missing);
    if (missing) {
        return false;
    }
    column = std::move(value);
    return true;
}

// A required number of at least `minimum` into `column`.
bool requiredInt(const CMimeBody& part, const char* name, std::int32_t minimum, std::int32_t& column)
{
    std::int32_t value = 0;
    // Unparsable and too small are the same failure. With a minimum of 1, a received 0 gives false
    // and the column keeps what it had, while 1 is stored.
    if (!F::getInt(part, name, value) || value < minimum) {
        return false;
    }
    column = value;
    return true;
}

// E must have an Undefined member, which only seeds the local: when getEnum fails, the column is
// left alone.
template <class E>
bool requiredEnum(const CMimeBody& part, const char* name, E& column)
{
    E value = E::Undefined;
    if (!F::getEnum(part, name, true, value)) {
        return false;
    }
    column = value;
    return true;
}

// Unlike the other required helpers this one hands the column itself to the reader, with no local
// in between.
bool requiredBool3(const CMimeBody& part, const char* name, std::int32_t& column)
{
    return F::getBool3(part, name, true, column);
}

// Takes the list by value so that a caller can move it in; the pieces that remain keep their
// order.
std::vector<std::wstring> withoutEmpty(std::vector<std::wstring> pieces)
{
    std::erase_if(pieces, [](const std::wstring& piece) { return piece.empty(); });
    return pieces;
}

// The endpoint a server moves the agent to fails every later exchange when it is no address.
void readEndpoint(const CMimeBody& part, SettingsEntity& settings)
{
    static constexpr const char* kField = "Primary-Server-Endpoint-URI";
    bool missing = false;
    std::wstring uri = F::getWString(part, kField, false, missing);
    // An absent field and a refused address both end as an empty string, which is then stored. A
    // bad address therefore replaces the previous endpoint with nothing, and it doesn't fail the
    // rest of the settings.
    if (!uri.empty() && !VL::Transfer::Response::isStorableEndpointUri(uri)) {
        VL_LOG(LogLevel::WARN, LogCategory::HTTP,
               L"The server's '%S' is not an http(s) address without blanks or control characters; not storing it.",
               kField);
        uri.clear();
    }
    settings.PrimaryServerEndpointURI = std::move(uri);
}

// The decryption password is built from the row's own MachineUUID and UserUUID. The properties
// part doesn't supply them, so the row must already hold the values the server encrypted with.
void readPassword(const std::wstring& received, SettingsEntity& settings)
{
    const VL::Transfer::PasswordBuilder password(settings.MachineUUID, settings.UserUUID);
    VL::Transfer::DecryptStatus status = VL::Transfer::DecryptStatus::NotDecryptable;
    settings.ProxyAuthPassword = VL::Transfer::decryptValue(password.result(), received, &status);
    if (status == VL::Transfer::DecryptStatus::NotDecryptable) {
        VL_LOG(LogLevel::WARN, LogCategory::HTTP, L"Couldn't decrypt the value of '%S'; keeping it as received.",
               "Proxy-Auth-Password");
    }
}

// Without "Proxy-Address" the proxy columns stay as clearing left them.
bool readProxySettings(const CMimeBody& part, SettingsEntity& settings)
{
    bool missing = false;
    std::wstring address = F::getWString(part, "Proxy-Address", false, missing);
    if (missing) {
        return true;
    }
    settings.ProxyAddress = std::move(address);
    // Once an address is present the protocol is mandatory, and its absence fails the whole
    // settings read. The address is already in the row by then.
    if (!requiredW(part, "Proxy-Protocol", settings.ProxyProtocol)) {
        return false;
    }
    // An unreadable value is logged and leaves the column as it was.
    std::int32_t useSystem = -1;
    if (F::getBool3(part, "Proxy-Use-System-Settings", false, useSystem)) {
        settings.ProxyUseSystemSettings = useSystem;
    }
    std::wstring user = F::getWString(part, "Proxy-Auth-User", false, missing);
    // No user means no authentication: both credential columns are emptied so that a password
    // can't stay behind without its user. With a user present, the password field becomes
    // required.
    if (missing) {
        settings.ProxyAuthUser.clear();
        settings.ProxyAuthPassword.clear();
        return true;
    }
    settings.ProxyAuthUser = std::move(user);
    std::wstring received = F::getWString(part, "Proxy-Auth-Password", true, missing);
    if (missing) {
        return false;
    }
    readPassword(received, settings);
    // The destructor of a wstring leaves its characters in the freed memory, so the local copy of
    // the received password is overwritten first.
    CryptoPP::SecureWipeArray(received.data(), received.size());
    return true;
}

}  // namespace

// Turns an exception from reading into a logged false. Nothing is rolled back: after false the row
// may be cleared and filled only up to the field that failed, so it must not be taken for a
// complete policy.
bool MimeReader::parseSettings(SettingsEntity& settings)
{
    try {
        return readSettings(settings);
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Couldn't read the %S block: %S.", "application/x-vlmx-properties",
               e.what());
        return false;
    }
}

bool MimeReader::readSettings(SettingsEntity& settings)
{
    const CMimeBody* found = getMimeBlock();
    // This check comes before the clearing, so a message without the block leaves the row as it
    // was.
    if (found == nullptr) {
        return false;
    }
    const CMimeBody& part = *found;
    // Clearing has to come before the first field is read. Optional fields that are absent below
    // are simply skipped, and without this step they would keep the values of the previous policy.
    VL::UserContextManager::UserSettingsHelper::clearPolicySettings(settings);

    // The chain stops at the first field that fails, but each success has already been written
    // into the row. If Policy-UUID is missing, the new ServerUUID and ServerVersion stay in place.
    if (!requiredW(part, "Server-UUID", settings.ServerUUID) ||
        !requiredW(part, "Server-Version", settings.ServerVersion) ||
        !requiredW(part, "Policy-UUID", settings.PolicyUUID)) {
        return false;
    }
    if (const auto description = F::getCString(part, "Policy-Description", false)) {
        settings.PolicyDescription = VL::Platform::Text::fromUtf8(*description);
    }
    if (!requiredBool3(part, "Policy-Is-User-Specific", settings.PolicyIsUserSpecific) ||
        !requiredEnum(part, "Requested-Lockdown-Mode", settings.RequestedLockdownMode) ||
        !requiredW(part, "Report-Lockdown-As-Policy-Rule-UUID", settings.ReportLockdownAsPolicyRuleUUID)) {
        return false;
    }
    readEndpoint(part, settings);
    // The minimum differs by field. An interval with minimum 1 rejects 0 and negative numbers,
    // while INT32_MIN lets every readable number through for Minimum-Reporting-Interval-Seconds,
    // so 0 or -1 is accepted there.
    if (!requiredBool3(part, "Requires-Secure-Connection", settings.RequiresSecureConnection) ||
        !readProxySettings(part, settings) ||
        !requiredInt(part, "Online-Validation-Interval-Seconds", 1, settings.OnlineValidationIntervalSeconds) ||
        !requiredInt(part, "Polling-Interval-Seconds", 1, settings.PollingIntervalSeconds) ||
        !requiredInt(part, "Minimum-Reporting-Interval-Seconds", INT32_MIN, settings.MinimumReportingIntervalSeconds) ||
        !requiredEnum(part, "Send-Reports-For", settings.SendReportsFor)) {
        return false;
    }
    bool missing = false;
    const std::wstring selected = F::getWString(part, "Selected-Rules-For-Reporting", false, missing);
    if (!missing) {
        split(false, selected, L";", settings.SelectedRulesForReporting);
    }
    if (const auto paths = F::getCString(part, "Do-Not-Report-Paths-Starting-With", false)) {
        std::vector<std::wstring> pieces;
        split(false, VL::Platform::Text::fromUtf8(*paths), L";", pieces);
        // Doubled or trailing semicolons can yield empty pieces, and every path starts with the
        // empty string, so an empty prefix kept here would match all of them.
        settings.DoNotReportPathsStartingWith = withoutEmpty(std::move(pieces));
    }
    if (!requiredBool3(part, "Display-System-Tray-Menu", settings.DisplaySystemTrayMenu) ||
        !requiredBool3(part, "Display-Notifications", settings.DisplayNotifications) ||
        !requiredInt(part, "Inventory-Scan-Interval-Seconds", 1, settings.InventoryScanIntervalSeconds) ||
        !F::getUnixTime(part, settings.InventoryScanFirstTime)) {
        return false;
    }
    // Log-Level is optional. If getEnum succeeds without setting a level, Undefined is what gets
    // stored.
    VL::Enums::LogLevel level = VL::Enums::LogLevel::Undefined;
    if (!F::getEnum(part, "Log-Level", false, level)) {
        return false;
    }
    settings.LogLevel = level;
    return requiredInt(part, "Log-Max-Size-Megabytes", 1, settings.LogMaxSizeMegabytes) &&
           requiredInt(part, "Log-Min-Age-Days", 1, settings.LogMinAgeDays) &&
           requiredBool3(part, "Disable-Preemptive-Kernel-Mode-Access-Prevention",
                         settings.DisablePreemptiveKernelModeAccessPrevention);
}

}  // namespace VL::MIME
