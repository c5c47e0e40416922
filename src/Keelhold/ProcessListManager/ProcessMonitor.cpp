/*
 * Polls the process list and hands each process image not yet submitted to the provider base as an
 * event. A pass refreshes the list and then, in submitPending, opens the running image and
 * attaches a reply that keeps the process handle; when the verdict arrives, that reply closes the
 * file and terminates a blocked process. activate has to come before waitOnEventLoop, which
 * returns at once while _active is false. The list is used under _listMutex, which the reply path
 * does not take.
 */
#include "Keelhold/ProcessListManager/ProcessMonitor.h"

#include <chrono>
#include <thread>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/DeviceChannel/SharedHandle.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessListManager {

namespace Process = VL::ProcessProvider::Process;
using VL::Enums::LogLevel;
using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;

namespace {

// Counted from the end of a pass: one that takes 300 ms starts about 1.3 s before the next.
constexpr auto PollInterval = std::chrono::seconds(1);
// The longest sleep before _active is looked at again, so a stop is noticed after about 50 ms of
// waiting.
constexpr auto SleepSlice = std::chrono::milliseconds(50);

}  // namespace

ProcessMonitor::ProcessMonitor(Handler handler, ProcessList::UserCallback userCallback)
    : ProcessProvider(std::move(handler)), _list(std::move(userCallback)) {}

// The workers call back into this object: they must be gone before its members.
ProcessMonitor::~ProcessMonitor() { stop(); }

void ProcessMonitor::activate() {
    _shutdown = false;
    _active = true;
}

void ProcessMonitor::waitOnEventLoop() {
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"ProcessMonitor start.");
    // waitProcessEvent returns only after it saw _active false, so a second round happens just
    // when activate set it again in between.
    while (_active) {
        waitProcessEvent();
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"ProcessMonitor will continue handle next event.");
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"ProcessMonitor stopped.");
}

int ProcessMonitor::waitProcessEvent() {
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"ProcessMonitor start to wait on event.");
    for (;;) {
        refresh();
        if (!_active) break;
        processEvent();
        VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"ProcessMonitor will continue with next event.");
        // One pass a second; a shutdown does not wait for the rest of the second.
        const auto until = std::chrono::steady_clock::now() + PollInterval;
        while (_active && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(SleepSlice);
    }
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"ProcessMonitor event processing thread ends");
    return 0;
}

bool ProcessMonitor::refresh() {
    std::lock_guard lock(_listMutex);
    return _list.refresh();
}

int ProcessMonitor::processEvent() {
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Process event worker.");
    submitPending(true);
    return 0;
}

// Ignores _active, so it also covers the processes of a pass that a stop cut short.
void ProcessMonitor::lastPass() {
    refresh();
    submitPending(false);
}

void ProcessMonitor::submitPending(bool whileActive) {
    // Held for the whole pass: listed and refresh on other threads wait until the loop is done.
    std::lock_guard lock(_listMutex);
    for (auto& [pid, entry] : _list.entries()) {
        if (whileActive && !_active) break;
        // The mark is set only once an event goes out or the image proves to be no regular file.
        // The other skips below leave it unset, so the process is tried again at the next pass.
        if (entry.info.submitted) continue;
        ProcessEvent event;
        event.processId = pid;
        event.parentProcessId = 0;
        event.imagePath = entry.info.ntPath;
        event.fromDriver = false;
        event.isRemote = 0;
        event.deviceNameLength = 0;
        event.inheritedTrust = -1;
        event.newProcess = false;

        if (!Process::getProcessTokenAndHandle(static_cast<pid_t>(pid), event.userToken, event.processHandle)) {
            VL_LOG(LogLevel::WARN, LogCategory::MONITOR, L"Failed to get user token for process PID=%d , continue without.",
                   pid);
            continue;
        }
        // The pid may name another process by now; that one gets its own entry next pass.
        if (event.processHandle->startTime() != entry.startTicks) continue;

        // The running image, not whatever its path names now: a file unlinked, renamed over or
        // replaced by a link or a FIFO after the start changes nothing of what is judged.
        auto image = Process::openRunningImage(static_cast<pid_t>(pid), event.userToken, true);
        // The user's rights come first; the service's own are the second try, for an image that
        // user cannot open.
        if (image.kind == VL::Platform::OpenedKind::Failed) {
            VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
                   L"Failed to get file handle as impersonated user for process PID=%d , try to get as user of keelhold.",
                   pid);
            image = Process::openRunningImage(static_cast<pid_t>(pid), event.userToken, false);
            if (image.kind == VL::Platform::OpenedKind::Failed) {
                VL_LOG(LogLevel::ERROR, LogCategory::MONITOR,
                       L"Failed to get file handle for process PID=%d , continue with next process event.", pid);
                continue;
            }
        }
        if (!image.regular()) {
            // Nothing to read: said once for the process, not at every poll.
            VL_LOG(LogLevel::WARN, LogCategory::MONITOR,
                   L"The image of process PID=%d is no regular file (\"%s\"), it is not evaluated.", pid,
                   entry.info.ntPath);
            _list.find(pid)->info.submitted = true;
            continue;
        }
        // The pid named this process when the image was opened.
        if (!event.processHandle->isAlive()) continue;
        // release gives the descriptor up to the event's shared handle, which replyEvent closes
        // once the verdict is in.
        event.fileHandle = VL::Platform::SharedHandle::adopt(image.fd.release());
        // The reply holds the process itself, not its pid, so a late block cannot hit another
        // process that has taken the number.
        const ProcessHandlePtr process = event.processHandle;
        event.reply = [this, process](const PROCESS_IDENTIFIER& id, bool block, const ReplyEvent& details) {
            return replyEvent(id, block, details, process);
        };
        // entries() is read-only, so the change goes through find. It cannot return null here: the
        // lock is held and the loop removes nothing.
        _list.find(pid)->info.submitted = true;
        submitEvent(event);
        VL_LOG(LogLevel::DEBUG, LogCategory::MONITOR,
               L"ProcessMonitor submitted event, PID=\"%d\", file path=\"%s\", ProcessMonitor will handle next driver event.",
               pid, entry.info.ntPath);
    }
}

bool ProcessMonitor::replyEvent(const PROCESS_IDENTIFIER& id, bool block, const ReplyEvent& details,
                                const ProcessHandlePtr& process) {
    (void)details;
    if (id.fileHandle) id.fileHandle->close();
    return reply(process, block);
}

// True means nothing is left to do: the process was allowed, was terminated or had already ended.
// False is left for a block without a process handle and for a process still alive after terminate
// failed.
bool ProcessMonitor::reply(const ProcessHandlePtr& process, bool block) {
    const int pid = process ? static_cast<int>(process->pid()) : 0;
    if (!block) {
        VL_LOG(LogLevel::DEBUG, LogCategory::MONITOR, L"Process has been allowed successfully, PID=%d", pid);
        return true;
    }
    if (!process) return false;
    if (process->terminate()) {
        VL_LOG(LogLevel::DEBUG, LogCategory::MONITOR, L"Process has been terminated successfully, PID=%d", pid);
        return true;
    }
    // Ended by itself before the verdict: nothing left to do.
    if (!process->isAlive()) return true;
    VL_LOG(LogLevel::ERROR, LogCategory::MONITOR, L"Failed to terminate the blocked process PID=%d.", pid);
    return false;
}

// Copies, so the caller can read them after a later refresh has changed or erased the entries.
std::vector<ProcessList::Entry> ProcessMonitor::listed() const {
    std::lock_guard lock(_listMutex);
    std::vector<ProcessList::Entry> copy;
    for (const auto& [pid, entry] : _list.entries()) copy.push_back(entry);
    return copy;
}

}  // namespace VL::ProcessListManager
