// Execution requests to the work pool, and their verdicts back to the driver.
#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Process/ProcessCredentials.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DriverAdapter {

using VL::Enums::LogLevel;
using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;

namespace {

constexpr std::int32_t TrustTemporary = 0;
constexpr std::int32_t TrustFiltered = 2;
constexpr std::int32_t TrustAll = 3;

}  // namespace

void DriverAdapter::submitProcessWork(const DriverEventEntry& entry) {
    const auto pid = static_cast<std::uint32_t>(entry.processId);
    ProcessEvent event;
    event.processId = entry.processId;
    event.parentProcessId = entry.parentProcessId;
    // The image being started: inside execve /proc/<pid>/exe still names the old one, so
    // the evaluation checks this descriptor and this path for a new process.
    if (const auto channel = device()) event.fileHandle = channel->imageHandle(entry.fileHandle);
    event.imagePath = entry.path;
    event.heldAt = _fetchedAt;
    event.fromDriver = true;
    event.isRemote = entry.isRemote;
    event.deviceNameLength = entry.deviceNameLength;
    // A module is not the process's own image: it never stands for the process's trust.
    const bool module = entry.module != 0;
    {
        std::lock_guard lock(_processListMutex);
        const auto* listed = _processList.find(pid);
        event.inheritedTrust = listed ? listed->info.extendedTrust : -1;
        event.inheritedRuleUUID = listed ? listed->info.extendedRuleUuid : std::wstring();
        event.newProcess = !module && (!listed || listed->info.hash.empty());
    }
    // The token and the process handle are the worker's to read (prepare): the start is held,
    // so the process is still there and still the one the request is about. Its turn in the
    // pool is its real uid, which a set-id program cannot change: the status file is the
    // kernel's record of the task, read without the process's memory or files.
    if (const auto ids = VL::Platform::readProcessCredentials(static_cast<pid_t>(pid))) event.starter = ids->realUid;
    event.module = module;
    event.reply = [this, module](const PROCESS_IDENTIFIER& id, bool block, const ReplyEvent& details) {
        return replyEvent(id, block, details, module);
    };
    submitEvent(event);
    ++_outstandingReplies;
    VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER,
           L"submitted event, PID=\"%d\", file path=\"%s\", DriverAdapter will handle next driver event.", pid,
           entry.path);
}

void DriverAdapter::prepare(ProcessEvent& event) {
    const auto pid = static_cast<std::uint32_t>(event.processId);
    if (!VL::ProcessProvider::Process::getProcessTokenAndHandle(static_cast<pid_t>(pid), event.userToken,
                                                                event.processHandle)) {
        VL_LOG(LogLevel::WARN, LogCategory::MONITOR, L"Failed to get user token for process PID=%d , continue without.",
               pid);
        event.userToken.reset();
        event.processHandle.reset();
    }
}

bool DriverAdapter::replyEvent(const PROCESS_IDENTIFIER& id, bool block, const ReplyEvent& details, bool module) {
    const auto pid = static_cast<std::uint32_t>(id.processId);
    VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER,
           L"reply event PID=%d, executableHash=%s, ExtendedTrust=%d, ExtendedRuleUUID=\"%s\"", pid,
           details.executableHash, details.extendedTrust, details.extendedRuleUUID);
    --_outstandingReplies;
    const std::int32_t trust = details.extendedTrust < 0 ? -1 : details.extendedTrust;
    const std::wstring rule = details.extendedTrust < 0 ? std::wstring() : details.extendedRuleUUID;

    bool firstVerdict = false;
    bool secondTree = false;
    {
        // The trust decision, the record and the report switches in one step: a process end
        // handled meanwhile must see them together.
        std::lock_guard lock(_processListMutex);
        const auto* listed = _processList.find(pid);
        if (!module && listed && listed->info.hash.empty() && trust == TrustAll) {
            const bool inherited = listed->info.extendedTrust == TrustAll;
            // Decided before anything is recorded: a blocked process never counts as trusted.
            secondTree = !inherited && _isAllOpenFileReport.load();
        }
        // A module's verdict is the module's: the process's own record waits for its image.
        if (!secondTree && !module) {
            firstVerdict = _processList.recordVerdict(pid, details.executableHash, trust, rule);
        }
        if (firstVerdict) {
            switch (trust) {
                case TrustTemporary:
                    VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"Trusted Process temporary allowing, PID=%d, RuleID=%s",
                           pid, rule);
                    break;
                case TrustFiltered:
                    VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER,
                           L"Trusted Process allowing filtered system modifications, PID=%d, RuleID=%s", pid, rule);
                    enableOpenFileReport(pid);
                    break;
                case TrustAll:
                    VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER,
                           L"Trusted Process allowing all system modifications, PID=%d, RuleID=%s, isAllOpenFileReport=%d",
                           pid, rule, _isAllOpenFileReport.load());
                    // The flag stays set even when the request failed.
                    if (!_isAllOpenFileReport.exchange(true)) enableOpenFileReport(0);
                    break;
                default:
                    break;
            }
        }
    }
    if (secondTree) {
        VL_LOG(LogLevel::WARN, LogCategory::ADAPTER,
               L"Trusted Process allowing all system modifications is already running, this process PID=%d will be blocked.",
               pid);
        // The allow that was asked for was not delivered: the caller records no trust for it.
        reply(id.processId, id.parentProcessId, true);
        return false;
    }
    return reply(id.processId, id.parentProcessId, block, details.holdsForAnyOpener, details.verdictEpoch);
}

}  // namespace VL::DriverAdapter
