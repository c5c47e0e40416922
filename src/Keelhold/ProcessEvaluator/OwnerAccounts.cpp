/*
 * Maps the owner of an evaluated process to the UserUUID of a Settings row, creating the row when
 * it is missing. getUser first settles the identity, putting the SYSTEM account in place of
 * service accounts and unreadable tokens, then records the token and looks in the settings cache.
 * Only on a miss does it take the main store's writer, look again and have createNewUserAccount
 * add a row, which getUser commits. The registered sources are the state shared here, guarded by a
 * mutex; tokens are recorded only once setOwnerAccountSources has supplied a user-context manager.
 */
#include "Keelhold/ProcessEvaluator/OwnerAccounts.h"

#include "Keelhold/PolicyEvaluator/SettingsCache.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Accounts/AccountHelpers.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstring>
#include <mutex>

namespace VL::ProcessEvaluator {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;
using VL::UserContextManager::UserSettingsHelper;

namespace {

constexpr const wchar_t* SystemSid = L"S-1-5-18";
constexpr const wchar_t* SystemName = L"SYSTEM";
constexpr const wchar_t* SystemDomain = L"NT AUTHORITY";

// The mutex and the slot below are function-local statics, built on first use, so registering
// sources does not depend on the order in which other globals are initialised.
std::mutex& sourcesMutex()
{
    static std::mutex m;
    return m;
}

OwnerAccountSources& sourcesSlot()
{
    static OwnerAccountSources sources;
    return sources;
}

// Returns a copy so that the lock is released before the caller uses it: driverActive and
// updateUserToken run without this mutex held and may take locks of their own.
OwnerAccountSources currentSources()
{
    std::lock_guard<std::mutex> lock(sourcesMutex());
    return sourcesSlot();
}

std::wstring randomUuid()
{
    boost::uuids::random_generator generator;
    const boost::uuids::uuid id = generator();
    std::uint8_t bytes[16];
    std::memcpy(bytes, id.data, sizeof bytes);
    return toWide(uuidToString(bytes));
}

}  // namespace

void setOwnerAccountSources(const OwnerAccountSources& sources)
{
    std::lock_guard<std::mutex> lock(sourcesMutex());
    sourcesSlot() = sources;
}

namespace ProcessManager {

bool treatAsSystemUser(const ProcessInfo& info)
{
    const pid_t pid = static_cast<pid_t>(info.pid);
    const auto process = VL::Platform::ProcessHandle::open(pid);
    if (!process) {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
               L"Couldn't open process with pid=%d. Cannot get the correct user. The path was: '%s'.", info.pid,
               info.path);
        // Failure is answered with SYSTEM and not with an error, so a process that ended before it
        // could be opened is still evaluated, under the SYSTEM user's row.
        return true;
    }
    auto token = VL::Platform::Token::ofProcess(pid);
    // While the opened process lives its pid names no other process, so the token read is its own.
    if (token && !process->isAlive()) token.reset();
    if (!token) {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
               L"Couldn't OpenProcessToken for pid=%d. Cannot get the correct user. The path was: '%s'.", info.pid,
               info.path);
        return true;
    }
    return isLocalOrNetworkService(token);
}

std::wstring getMachineUUID(const VL::Store::MainStoreReader& reader)
{
    const auto rows = reader.select<SettingsEntity>();
    const SettingsEntity* first = nullptr;
    for (const auto& row : rows) {
        // The rows are not assumed to be sorted: with SettingsIDs 7, 3 and 5 the UUID of row 3 is
        // taken. That row decides even when its MachineUUID is empty; the machine GUID is asked
        // for only when the table has no rows.
        if (first == nullptr || row->SettingsID < first->SettingsID) first = row.get();
    }
    if (first != nullptr) return first->MachineUUID;
    std::wstring guid = UserSettingsHelper::getMachineGuid();
    if (!guid.empty()) return guid;
    VL_LOG(LogLevel::WARN, LogCategory::MONITOR, L"No MachineGUID. Generating random Machine-UUID.");
    return randomUuid();
}

std::wstring createNewUserAccount(VL::Store::MainStoreWriter& writer, const std::wstring& sid,
                                  const std::wstring& userName, const std::wstring& domain,
                                  const std::shared_ptr<VL::Platform::Token>& token)
{
    // A row needs the whole identity. Nothing has been written at this point or at the DNS domain
    // check below, so both failures leave the caller's write as it was.
    if (sid.empty() || userName.empty() || domain.empty()) {
        VL_LOG(LogLevel::ERROR, LogCategory::MONITOR,
               L"Cannot create new account, SID, User Name or User Domain Name is empty. SID='%s', "
               L"processOwner='%s', processOwnerDomain='%s'",
               sid, userName, domain);
        return {};
    }
    std::wstring dnsDomain;
    if (!UserSettingsHelper::getUserDnsDomain(token, domain, dnsDomain)) {
        VL_LOG(LogLevel::ERROR, LogCategory::MONITOR,
               L"Cannot create new account. Error on getting UserDNSDomain for SID='%s', processOwner='%s', "
               L"processOwnerDomain='%s'",
               sid, userName, domain);
        return {};
    }
    auto entity = std::make_unique<SettingsEntity>();
    UserSettingsHelper::setDefaultSettings(*entity);
    entity->UserUUID = getProfileGuid(sid);
    entity->UserSID = sid;
    entity->UserName = userName;
    entity->UserDomain = domain;
    entity->UserDnsDomain = dnsDomain;
    entity->MachineName = UserSettingsHelper::getEnvironmentVariable(L"COMPUTERNAME");
    entity->MachineUUID = getMachineUUID(writer.uncommittedReader());
    entity->LastEvent = VL::Platform::Clock::current().nowSeconds();
    if (sid == SystemSid) {
        const auto sources = currentSources();
        // The callback is tested before the call because calling an empty std::function throws;
        // without one the driver counts as not enabled. Only the SYSTEM row asks, and other users
        // start with false.
        entity->IsDriverEnabled = sources.driverActive && sources.driverActive();
    } else {
        entity->IsDriverEnabled = false;
    }
    entity->ServerHost = VL::Transfer::buildApiBaseUrl();
    // Copied before the entity is handed to the store, so the return value does not depend on what
    // the pointer holds afterwards.
    const std::wstring userUuid = entity->UserUUID;
    // A result below 1 counts as not stored. The empty UUID then makes getUser skip its commit.
    if (writer.addOrUpdateEntity(entity) < 1) return {};
    return userUuid;
}

std::wstring getUser(const ProcessInfo& info, const std::shared_ptr<VL::Platform::Token>& token)
{
    std::wstring sid = info.ownerSid;
    std::wstring name = info.ownerName;
    std::wstring domain = info.ownerDomain;
    // A SYSTEM SID settles the matter without opening the process. Otherwise all three parts are
    // replaced together, so that a new row never mixes SYSTEM's SID with another account's name.
    if (info.ownerSid == SystemSid || treatAsSystemUser(info)) {
        sid = SystemSid;
        name = SystemName;
        domain = SystemDomain;
    }
    // The token is filed under the settled SID, so the token of a service-account process is
    // recorded as SYSTEM's.
    if (auto* contexts = currentSources().userContexts) {
        contexts->updateUserToken(sid, VL::Platform::Clock::current().nowSeconds(), token);
    }
    {
        // The inner block ends this reader before the writer below is created, so the common case
        // of a known user never takes the single write.
        VL::Store::MainStoreReader reader;
        if (const auto row = VL::PolicyEvaluator::PolicyEvaluatorImpl::SettingsCache::get(reader, sid))
            return row->UserUUID;
    }
    VL::Store::MainStoreWriter writer;
    // Two workers can both miss the cache for the same new SID. The second gets the writer after
    // the first has committed and finds that row here, where it would otherwise add another for
    // the same user.
    if (const auto row = writer.committedReader().selectSettingsEntityByUUIDOrSID(sid)) return row->UserUUID;
    const std::wstring userUuid = createNewUserAccount(writer, sid, name, domain, token);
    // The UUID is handed out only after a successful commit, so callers do not get one for a row
    // that was not stored.
    if (!userUuid.empty() && writer.commit()) return userUuid;
    VL_LOG(LogLevel::ERROR, LogCategory::MONITOR, L"Couldn't add the new user '%s' to the DB.", name);
    return {};
}

}  // namespace ProcessManager
}  // namespace VL::ProcessEvaluator
