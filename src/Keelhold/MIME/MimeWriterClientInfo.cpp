// The client-information part: who the user is, what the machine is, and the machine-wide
// lockdown facts that live in the SYSTEM user's row.
#include "Keelhold/MIME/MimeWriter.h"

#include "Keelhold/MIME/MimeWriterFields.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/SystemInformation/SystemInformation.h"

namespace VL::MIME {

using VL::Enums::ClientLockdownMode;
using VL::Enums::ClientState;
using VL::Enums::MimeContentType;
using namespace Fields;

namespace {

constexpr const char* kAgentVersion = "2.0.0.1219";
// The well-known SID of the Windows LocalSystem account.
constexpr const wchar_t* kSystemSid = L"S-1-5-18";

// The defaults are what gets reported when the SYSTEM row doesn't exist: lockdown disabled and no
// kernel mode.
struct LockdownFacts {
    ClientLockdownMode mode = ClientLockdownMode::Disabled;
    bool kernelMode = false;
};

LockdownFacts lockdownFacts(const VL::Store::MainStoreReader& reader,
                            const VL::DBAdapter::Entities::SettingsEntity& user)
{
    // Declared outside the branch because row may point into it; inside, the entity could be
    // released while row is still in use.
    std::shared_ptr<VL::DBAdapter::Entities::SettingsEntity> system;
    const VL::DBAdapter::Entities::SettingsEntity* row = &user;
    // When the user is SYSTEM itself, the row at hand already holds the facts and the second
    // lookup is skipped.
    if (user.UserSID != kSystemSid) {
        system = reader.selectSettingsEntityByUUIDOrSID(kSystemSid);
        row = system.get();
    }
    LockdownFacts facts;
    if (row == nullptr) return facts;
    // A requested mode counts as applied only while lockdown is enabled. A row that requests a
    // mode with IsLockdownEnabled off is reported as Disabled.
    facts.mode = row->IsLockdownEnabled ? row->RequestedLockdownMode : ClientLockdownMode::Disabled;
    facts.kernelMode = row->IsDriverEnabled;
    return facts;
}

}  // namespace

bool MimeWriter::setMimeClientInfo(const VL::Store::MainStoreReader& reader, const std::wstring& user,
                                   std::int64_t lastLogonTime, ClientState stateOverride)
{
    const auto row = reader.selectSettingsEntityByUUIDOrSID(user);
    // The lookup comes before createPart, so an unknown user adds no half-filled part to the
    // message.
    if (!row) return false;
    const LockdownFacts lockdown = lockdownFacts(reader, *row);

    CMimeBody* part = _message.createPart();
    if (part == nullptr) return false;
    setContentType(*part, MimeContentType::ClientInfo);
    setText(*part, "Agent-Version", kAgentVersion);
    if (lastLogonTime > 0) setDate(*part, "User-Last-Logged-In", lastLogonTime);
    setWide(*part, "User-UUID", row->UserUUID);
    // The DNS domain decides the form of both names. With UserDomain CORP, UserName jo and
    // UserDnsDomain corp.local the part says CORP\jo and corp.local; with an empty UserDnsDomain
    // it says jo and CORP.
    if (!row->UserDnsDomain.empty()) {
        setWide(*part, "User-Name", row->UserDomain + L"\\" + row->UserName);
        setWide(*part, "Domain-Name", row->UserDnsDomain);
    } else {
        setWide(*part, "User-Name", row->UserName);
        setWide(*part, "Domain-Name", row->UserDomain);
    }
    setWide(*part, "Machine-UUID", row->MachineUUID);
    setWide(*part, "Machine-Name", row->MachineName);
    // Even with a record present, setWide leaves out each fact that is empty, so a receiver can't
    // count on any of these fields.
    if (_information != nullptr) {
        setWide(*part, "MAC-Address-List", _information->macAddressList);
        setWide(*part, "OS-Architecture", _information->processorArchitecture);
        setWide(*part, "OS-Name", _information->osName);
        setWide(*part, "OS-Version", _information->osVersion);
        setWide(*part, "OS-Patch-Version", _information->osPatchVersion);
        setWide(*part, "OS-Locale", _information->osLocale);
    }
    // Undefined is the marker for no override, so a caller can't use it to report an undefined
    // state.
    setEnum(*part, "Client-State", stateOverride != ClientState::Undefined ? stateOverride : row->ClientState);
    setEnum(*part, "Applied-Lockdown-Mode", lockdown.mode);
    setBool(*part, "Using-Preemptive-Kernel-Mode-Access-Prevention", lockdown.kernelMode);
    setNumber(*part, "TimeZone-Offset-Minutes", VL::UserContextManager::UserSettingsHelper::getTimeZoneBias());
    setNumber(*part, "TimeZone-DST-Offset-Minutes", VL::UserContextManager::UserSettingsHelper::getDaylightBias());
    if (_information != nullptr) setWide(*part, "IP-Address-List", _information->ipAddressText);
    setWide(*part, "Runs-As-Addon-To", getAddonName());
    setWide(*part, "Product-Group-Names", getAddonGroup());
    return true;
}

}  // namespace VL::MIME
