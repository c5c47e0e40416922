// Moving users to the endpoint the server named, and telling the host product's utility.
#include "Keelhold/Scheduler/Scheduler.h"

#include "Keelhold/Transfer/Response.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/Updater/Updater.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/InstallFolder.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"

#include <cerrno>

namespace VL::Scheduler {

using VL::Enums::LogLevel;

namespace E = VL::DBAdapter::Entities;
using VL::Updater::Updater;

namespace {
std::int64_t now() { return VL::Platform::Clock::current().nowSeconds(); }

// The utility's path on this system: the install folder (Windows form through the drive map)
// and the plug-in's place in it; "" without an install folder.
std::wstring utilityPath()
{
    const std::wstring folder = VL::installFolderPath();
    if (folder.empty()) return {};
    // Joined without adding a separator, so the folder must already end with one.
    return folder + L"vl_plugin/Quorvex.exe";
}
}  // namespace

std::wstring Scheduler::serverHostOf(const std::wstring& endpoint)
{
    const auto schemeEnd = endpoint.find(L"://");
    if (schemeEnd == std::wstring::npos || schemeEnd == 0) return {};
    const auto authorityStart = schemeEnd + 3;
    auto authorityEnd = endpoint.find_first_of(L"/?#", authorityStart);
    if (authorityEnd == std::wstring::npos) authorityEnd = endpoint.size();
    if (authorityEnd == authorityStart) return {};
    return endpoint.substr(0, authorityEnd);
}

void Scheduler::moveUsers()
{
    if (_moveCountdown > 0) --_moveCountdown;
    // One countdown serves all users. While it is 0 the rows are checked in each tick; after any
    // failure nobody is moved until the 120th tick from then, even users whose own move did not
    // fail.
    if (_moveCountdown >= 1) return;
    VL::Store::MainStoreReader reader;
    for (const auto& row : reader.select<E::SettingsEntity>()) {
        // Checked before each user, since one re-registration can take long and a stop should not
        // have to wait for the remaining ones.
        if (!_running.load()) return;
        // A move is wanted only while a named endpoint differs from the current host. A row that
        // still differs after a failure is therefore picked up again when the countdown has run
        // out.
        if (row->PrimaryServerEndpointURI.empty() || row->PrimaryServerEndpointURI == row->ServerHost) continue;
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Trying to move user \"%s\" from \"%s\" to \"%s\".",
               row->UserName, row->ServerHost, row->PrimaryServerEndpointURI);
        // An endpoint that could point the agent anywhere but a web server is never taken.
        if (!VL::Transfer::Response::isStorableEndpointUri(row->PrimaryServerEndpointURI)) {
            VL_LOG(LogLevel::WARN, LogCategory::SCHEDULER, L"The endpoint \"%s\" of user \"%s\" is not usable; not moved.",
                   row->PrimaryServerEndpointURI, row->UserName);
            _moveCountdown = RetryInterval;
            continue;
        }
        const std::int64_t start = now();
        const bool ok = Updater::reRegisterUser(reader, row->UserUUID);
        VL_LOG(ok ? LogLevel::INFO : LogLevel::ERROR, LogCategory::SCHEDULER, L"Re-Registration result = %d; Duration=%lld",
               ok ? 1 : 0, static_cast<long long>(now() - start));
        if (!ok) {
            // Only later passes are delayed; the loop goes on, so the remaining users still get
            // their attempt in this one.
            _moveCountdown = RetryInterval;
            continue;
        }
        // A user without a counter gives null here and is skipped; the rest of the move is still
        // completed.
        if (auto counter = counterOf(row->UserUUID)) counter->SetImmediatelyUpdate();
        _context.ui.syncUIEssential(row->UserDomain + L"\\" + row->UserName);
        // The utility is told only about the SYSTEM user's move, and only when an add-on group is
        // set. Moves of other users do not touch the registry value or start the process.
        if (row->UserSID == SystemSid && !getAddonGroup().empty()) notifyKVRNewServerHost(row->PrimaryServerEndpointURI);
        // Confirmations counted before the move do not carry over to the new endpoint. The
        // accessor creates the entry if the user had none.
        confirmations(row->UserUUID) = 0;
    }
}

void Scheduler::notifyKVRNewServerHost(const std::wstring& endpoint)
{
    VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Notify VL KVR new managed server: %s.", endpoint);
    const std::wstring host = serverHostOf(endpoint);
    const std::wstring agentKey = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey;
    // The value is written only into a key that already exists; the key is not created here. This
    // comes before the launch, so the new host is in place when the utility starts, but a skipped
    // write does not prevent the launch.
    if (!host.empty() && VL::Platform::Registry::keyExists(agentKey)) {
        VL::Platform::Registry::writeValue(agentKey, L"ServerHost", VL::Platform::Registry::Value::string(host));
    }

    const std::wstring path = utilityPath();
    // The quotes keep a path with spaces together as one program name. With an empty path the line
    // is still built, but only the error log uses it.
    const std::wstring commandLine = L"\"" + path + L"\" -sync";
    std::string failure;
    bool started = false;
    // A quote in the path would end the program's name early and pass the rest as arguments.
    if (!path.empty() && path.find(L'"') == std::wstring::npos) {
        VL::Platform::StartRequest request;
        request.commandLine = commandLine;
        request.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        // A running child goes to the reaper when `process` is destroyed.
        auto process = VL::Platform::startProcess(request, failure);
        // Creating the process is not enough: it counts as started only when resume() succeeds
        // too, and a null process skips that call.
        started = process && process->resume(failure);
    }
    if (started) {
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Quorvex.exe was sussessfully triggered.");
    } else {
        VL_LOG(LogLevel::ERROR, LogCategory::SCHEDULER, L"Error occurs when execute Quorvex. Cmd =  %s, Error code: %d.",
               commandLine, errno);
    }
}

}  // namespace VL::Scheduler
