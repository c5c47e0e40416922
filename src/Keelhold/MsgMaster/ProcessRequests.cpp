// The two requests that act on processes for a client: start a program as the client's own
// account (1002) and end a process of that account (1003).
#include <unistd.h>

#include <limits>

#include "Keelhold/MsgMaster/ClientInstance.h"
#include "Keelhold/MsgMaster/ClientRequest.h"
#include "Keelhold/MsgMaster/MsgMaster.h"
#include "Keelhold/MsgMaster/TrayStart.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Process/ProcessCredentials.h"
#include "Platform/Process/SessionEnvironment.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

using VL::Enums::LogLevel;
namespace Platform = VL::Platform;

namespace {

constexpr std::uint32_t kResultStartFailed = 4294967295u;   // -1 as the item's unsigned result
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidParameter = 87;

}  // namespace

void MsgMaster::newProcessRequest(ClientInstance& client, const ClientRequest& request)
{
    SharedMemItem& item = client.block()->block()->toService;
    const NewProcessRequest asked = parseNewProcessRequest(request.text);
    const auto clientPid = static_cast<std::uint32_t>(client.processId());
    if ((asked.flags & kCreateSuspended) != 0) {
        // Nothing could ever resume it: no handle of it enters the client.
        item.result = kErrorInvalidParameter;
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Returning result %u (PID:%u, client PID:%u, User:%s) LogonType: %u",
               item.result, request.processId, clientPid, client.key(), client._logonType);
        return;
    }

    std::unique_ptr<Platform::StartedProcess> started;
    auto environment = Platform::sessionEnvironment(client._uid, client.processId());
    const auto home = Platform::Accounts::homeOfUser(client._uid);
    if (environment && home) {
        Platform::StartRequest startRequest;
        startRequest.commandLine = asked.commandLine;
        startRequest.identity = client._identity;
        startRequest.environment = std::move(*environment);
        startRequest.workingDirectory = Platform::Text::toUtf8(*home);
        started = startProcessWithHandle(startRequest);
        std::string failure;
        if (started && !started->resume(failure)) {
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"%S", failure);
            started.reset();
        }
    } else {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"can't create environment block. Error code: %u", 0);
    }
    if (!started) {
        item.result = kResultStartFailed;
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM,
               L"Returning startProcess error %u (PID:%u, client PID:%u, User:%s) LogonType: %u", item.result,
               request.processId, clientPid, client.key(), client._logonType);
        return;
    }
    // No descriptor enters a running process: the reply's handle fields say "none".
    item.hProcessClient = kInvalidHandleValue;
    item.hThreadClient = kInvalidHandleValue;
    item.result = 0;
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Returning result %u (PID:%u, client PID:%u, User:%s) LogonType: %u",
           item.result, request.processId, clientPid, client.key(), client._logonType);
    // `started` hands the running child to the reaper as it goes.
}

void MsgMaster::killProcessRequest(ClientInstance& client, const ClientRequest& request)
{
    SharedMemItem& item = client.block()->block()->toService;
    std::uint32_t result = kErrorInvalidParameter;
    // A pidfd, never kill(): 0 and negative numbers would name process groups.
    std::shared_ptr<Platform::ProcessHandle> target;
    if (request.value != 0 && request.value <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        target = Platform::ProcessHandle::open(static_cast<pid_t>(request.value));
    if (target) {
        const auto credentials = Platform::readProcessCredentials(target->pid());
        // Alive after the read: the ids read were this process's, not a later one's.
        if (credentials && target->isAlive()) {
            // What the client's account could end itself: its real or saved uid is the user's.
            if (credentials->realUid == client._uid || credentials->savedUid == client._uid)
                result = target->terminate() ? 0 : kErrorAccessDenied;
            else
                result = kErrorAccessDenied;
        }
    }
    item.result = result;
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Returning result %u (PID:%u, User:%s)", result,
           static_cast<std::uint32_t>(client.processId()), client.key());
}
