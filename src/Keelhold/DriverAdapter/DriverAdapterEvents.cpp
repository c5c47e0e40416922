// The adapter thread: waiting, fetching, and what each entry of a batch does.
#include <chrono>
#include <thread>
#include <vector>

#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/DriverAdapter/DriverEventChain.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/DeviceChannel/DeviceStatus.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DriverAdapter {

using VL::Enums::LogLevel;
using VL::ProcessProvider::FileEvent;
namespace Status = VL::Platform::DeviceStatus;

namespace {

// Re-initialisation waits for outstanding verdicts in these steps, at most 10 s in all.
constexpr int ReinitWaitSteps = 20;
// A shorter step lets a verdict that arrives early end the wait sooner: one that arrives after 600
// ms is noticed at 1000 ms.
constexpr int ReinitWaitStepMs = 500;
// The end of event handling waits as long.
constexpr int FinalWaitSteps = 5;
// Five steps of 2000 ms also make 10 s, but the last verdict may be noticed up to 2 s late.
constexpr int FinalWaitStepMs = 2000;
// How often a wait for the session event looks at the shutdown flag.
constexpr int EventWaitSliceMs = 500;

// Entries carry 64-bit ids while the process list is keyed by 32-bit pids, so each lookup has to
// narrow the id in the same way.
std::uint32_t low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

// Blocks until the event loop has ended and the device is closed, so it has to run on a thread of
// its own.
void DriverAdapter::run() {
    _active = true;
    _shutdown = false;
    waitOnEventLoop();
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"DriverAdapter has stopped.");
}

// Polls the counter that submitProcessWork raises and replyEvent lowers. It returns true once the
// counter is zero and false when the steps are used up; slept tells how many were needed. With 5
// steps of 2000 ms and a verdict that never comes, it sleeps five times and gives up after 10 s.
// With nothing outstanding it returns at once and slept is 0.
bool DriverAdapter::waitForOutstandingReplies(int steps, int stepMs, int& slept) {
    slept = 0;
    while (_outstandingReplies.load() != 0) {
        // The counter is read before this limit is tested, so a verdict that arrives during the
        // last sleep still counts as success.
        if (slept == steps) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        ++slept;
    }
    return true;
}

// Turns each status from waitProcessEvent into a decision: build a new session, give up, or wait
// again while _active holds. Every way out of the loop passes through the same final wait, session
// end and device close.
void DriverAdapter::waitOnEventLoop() {
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"DriverAdapter starts to handle driver events.");
    while (_active) {
        const int status = waitProcessEvent();
        if (status == STATUS_REINITIALIZE) {
            VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"DriverAdapter need to re-initialize to the VlDriver.");
            int loopCount = 0;
            // The result is not used: once the time is up, the session ends even with verdicts
            // outstanding. loopCount is kept for the log line below.
            waitForOutstandingReplies(ReinitWaitSteps, ReinitWaitStepMs, loopCount);
            int ended = 0;
            endSession(ended, false);
            // The new session has not been asked for reports yet. If the flag stayed set,
            // replyEvent would take the next trust-3 process for a second tree and block it, and
            // would not request the reports again.
            _isAllOpenFileReport = false;
            FileEvent marker;
            // This event describes no process. The special id tells the receiver of the callback
            // that the driver session was replaced, and its position between the old session's end
            // and the new one's start separates the events of the two.
            marker.processId = FileEvent::DRIVER_REINIT_ITEM;
            marker.requestType = -1;
            marker.extendedTrust = -1;
            marker.immediate = false;
            handOver(marker);
            if (!initSession()) {
                VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER,
                       L"DriverAdapter failed to re-initialize to the VlDriver, stop event loop.");
                _active = false;
                break;
            }
            // The path that asked for re-initialisation cleared _active, so the loop would end
            // here unless it is set again. A shutdown requested in the meantime must win, hence
            // the test.
            if (!_shutdown) _active = true;
            VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"DriverAdapter recovers from previous state. loopCount=%d",
                   loopCount);
            VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"DriverAdapter will continue handle next driver event.");
        } else if (status == STATUS_DEVICE_FAILED) {
            VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to use VlDriver device.");
            _active = false;
            break;
        } else {
            VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"DriverAdapter will continue handle next driver event.");
        }
    }
    int slept = 0;
    // Pending verdicts get their chance before the session and the device go away; the order of
    // these three calls matters.
    waitForOutstandingReplies(FinalWaitSteps, FinalWaitStepMs, slept);
    int ended = 0;
    endSession(ended, false);
    closeDevice();
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER,
           L"The DriverAdapter stopped to handle driver events from waitOnEventLoop.");
}

// Stays inside while batches are handled normally and returns only for a shutdown, a cleared
// _active, a device failure or a needed re-initialisation. The first two leave the status as it
// is, which is normal unless something failed.
int DriverAdapter::waitProcessEvent() {
    using Wait = VL::Platform::DeviceChannel::EventWait;
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"DriverAdapter start to wait on driver events.");
    int status = STATUS_NORMAL;
    for (;;) {
        // Event and channel are fetched anew on each round, so a session that was closed or
        // replaced since the last wait is noticed before waiting on it.
        const auto event = sessionEvent();
        const auto channel = device();
        if (!event || !channel || !channel->isOpen()) {
            // Without a session nothing will ever come: that is a device failure, not a
            // reason to wait again.
            if (!_shutdown) status = STATUS_DEVICE_FAILED;
            break;
        }
        const Wait wait = channel->waitForEvent(*event, EventWaitSliceMs);
        // Tested before the wait result: a device closed for shutdown may look like a hang-up, and
        // must not be reported as a failure.
        if (_shutdown) break;
        // A quiet driver brings the loop here every 500 ms, which is how a cleared _active is seen
        // without any event.
        if (wait == Wait::TimedOut) {
            if (!_active) break;
            continue;
        }
        // Back to the top, where a missing session becomes STATUS_DEVICE_FAILED and a new one is
        // simply waited on.
        if (wait == Wait::EventClosed) continue;
        if (wait == Wait::HungUp) {
            VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to use the VlDriver device.");
            _active = false;
            status = STATUS_DEVICE_FAILED;
            break;
        }
        status = processEvent();
        // Runs before the status is looked at, so the pids collected from the batches are dealt
        // with even when the loop is about to end.
        markNewOwners();
        if (status == STATUS_REINITIALIZE) {
            VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to process driver event, event handling is stopped.");
            _active = false;
            break;
        }
        if (status == STATUS_DEVICE_FAILED) {
            VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to use the VlDriver device.");
            _active = false;
            break;
        }
        // An unknown request type clears _active but keeps the normal status. Leaving here then
        // ends the adapter instead of starting a new session.
        if (!_active) break;
        VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"DriverAdapter will continue with the next VlDriver event.");
    }
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"DriverAdapter ends event processing.");
    return status;
}

// One signal can stand for several batches, so this fetches again for as long as the last entry of
// a batch asks for it. All batches share _eventBuffer, so a batch must be walked to its end before
// the next fetch overwrites it.
int DriverAdapter::processEvent() {
    VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"Process event worker.");
    int status = STATUS_NORMAL;
    bool again = false;
    do {
        std::uint32_t bytes = 0;
        const std::uint32_t result = control(IOCTL_GET_EVENTS, nullptr, 0, _eventBuffer.data(),
                                             static_cast<std::uint32_t>(_eventBuffer.size()), &bytes);
        // One time for the whole batch, taken right after the fetch. submitProcessWork copies it
        // into heldAt, so time spent on earlier entries counts as time the start was held.
        _fetchedAt = VL::ProcessProvider::VerdictClock::now();
        if (result != Status::Success) {
            // stopDriver closes the device under a fetch: that is the end, not a failure.
            if (_shutdown) break;
            VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to get event, ErrorCode=%d, bytes=%d.", result, bytes);
            status = STATUS_DEVICE_FAILED;
            break;
        }
        std::uint32_t requiredSize = 0;
        bool last = false;
        DriverEventChain chain(_eventBuffer.data(), _eventBuffer.size());
        DriverEventEntry entry;
        while (chain.next(entry)) last = processEvent(entry, requiredSize, status);
        if (chain.malformed()) {
            // Entries past the fault are lost: a new session starts from a clean state.
            VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER,
                   L"Malformed VlDriver event batch at offset %u: %S, re-initialize is needed.",
                   static_cast<std::uint32_t>(chain.faultOffset()), DriverEventChain::describe(chain.fault()));
            // Entries before the fault have already been handled; only the rest is given up.
            // Clearing last stops another fetch in the old session, even if the last good entry
            // asked for one.
            status = STATUS_REINITIALIZE;
            _active = false;
            last = false;
        }
        if (requiredSize > EVENT_BUFFER_SIZE) {
            VL_LOG(LogLevel::WARN, LogCategory::ADAPTER, L"Need to increase the event buffer.");
        }
        // The last entry alone decides; an unknown type, which also ends the adapter, fetches
        // again first, so the events queued behind it are not left for the next signal.
        again = last && !_shutdown;
    } while (again);
    VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"Process event worker closed.");
    return status;
}

// Handles one entry and returns whether another batch should be fetched. The caller keeps only the
// answer of the last entry, while status and requiredSize keep what any entry has written to them.
bool DriverAdapter::processEvent(const DriverEventEntry& entry, std::uint32_t& requiredSize, int& status) {
    const std::uint32_t type = entry.requestType;
    // The lowest bit of the type marks the end of the queue: for type 6, 6 & 1 is 0 and more is
    // true; for type 7 it is false.
    const bool more = (type & 1u) == 0;
    switch (requestKind(type)) {
        case REQUEST_NONE:
            return false;
        case REQUEST_EXECUTE:
            submitProcessWork(entry);
            return more;
        case REQUEST_PROCESS_EXIT:
            processEnded(entry);
            return more;
        case REQUEST_PROCESS_CREATE: {
            const std::uint32_t pid = low32(entry.processId);
            VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"Process PID=%d created, ParentPID=%d, add to process list.",
                   pid, low32(entry.parentProcessId));
            if (_removeDebugPrivilege) VL::ProcessProvider::Process::removeDebugPrivilege(static_cast<pid_t>(pid));
            // The entry, with the parent's trust, before the next entry of the batch: a request
            // of this process behind it must find it. Its owner waits until the batches are done.
            std::lock_guard lock(_processListMutex);
            // Only pids that listNewEntry reports with true are queued for markNewOwners.
            if (_processList.listNewEntry(pid, low32(entry.parentProcessId))) _unmarkedOwners.push_back(pid);
            return more;
        }
        case REQUEST_FILE_OPEN: {
            // Inode numbers are reused: a new open of the same file names it anew.
            _openFiles[entry.fileHandle] = OpenFile{entry.path, low32(entry.processId)};
            // The two reports are independent: with both switched on, one open is handed over
            // twice, first as immediate and then as not immediate.
            if (entry.reportForProcess != 0) submitFileWork(entry, true);
            if (_isAllOpenFileReport) submitFileWork(entry, false);
            return more;
        }
        case REQUEST_RENAME_SOURCE:
            // A rename arrives as two entries. The source path is kept here until the target
            // entry, which names the file by its handle, can be matched with it.
            _pendingRenameSource = entry.path;
            return more;
        case REQUEST_RENAME_TARGET: {
            auto it = _openFiles.find(entry.fileHandle);
            if (it != _openFiles.end()) {
                // If handle 7 was opened as "/a" and the source was "/a", a target "/b" makes the
                // record "/b" and reports it. With any other recorded path the record no longer
                // describes this file, and it is dropped.
                if (it->second.path == _pendingRenameSource) {
                    it->second.path = entry.path;
                    DriverEventEntry renamed = entry;
                    // The rename is reported for the process that opened the file, so
                    // submitFileWork looks up the opener's trust and rule.
                    renamed.processId = it->second.processId;
                    submitFileWork(renamed, false);
                } else {
                    _openFiles.erase(it);
                }
            }
            // Cleared whether or not the rename matched, so a later target cannot be paired with
            // this source.
            _pendingRenameSource.clear();
            return more;
        }
        case REQUEST_EVENTS_LOST:
            VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to get events, lostEventFlag=%d, re-initialize is needed.",
                   entry.argument);
            // The status makes waitOnEventLoop build a new session, and the cleared _active is set
            // again there once that has succeeded.
            status = STATUS_REINITIALIZE;
            _active = false;
            return false;
        case REQUEST_BUFFER_TOO_SMALL:
            requiredSize = entry.argument;
            return true;
        case REQUEST_NOOP:
            return more;
        default:
            VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Unknown VlDriver RequestType=%d, need to stop DriverAdapter.",
                   type);
            _active = false;
            return true;
    }
}

// Takes the lock once for all pids gathered during the batches, rather than once per process while
// requests are waiting behind them.
void DriverAdapter::markNewOwners() {
    if (_unmarkedOwners.empty()) return;
    std::lock_guard lock(_processListMutex);
    for (std::uint32_t pid : _unmarkedOwners) _processList.markOwner(pid);
    _unmarkedOwners.clear();
}

// Removes the process and, when the last trust-3 process is gone, switches the reports off. The
// lock is held throughout, so a verdict recorded by replyEvent falls either wholly before or
// wholly after this.
void DriverAdapter::processEnded(const DriverEventEntry& entry) {
    const std::uint32_t pid = low32(entry.processId);
    // Filled under the lock and delivered after it, so the callback does not run while the process
    // list is locked.
    std::vector<FileEvent> handOvers;
    {
        std::lock_guard lock(_processListMutex);
        // Trust and rule have to be read before the erase below, since they are needed afterwards
        // for the end event.
        const std::int32_t trust = _processList.getExtendedTrust(pid);
        const std::wstring rule = _processList.getRuleUUID(pid);
        VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"Process PID=%d terminated, ParentPID=%d, Extented Trust=%d", pid,
               low32(entry.parentProcessId), trust);
        _processList.erase(pid);
        // The trust-3 tree ends with its last listed process, not with the first to end.
        if (trust == 3 && _processList.processesWithTrust(3).empty()) {
            disableOpenFileReport();
            // The exchange clears the flag and tells whether it was set, so the end event is sent
            // once, and only if reports for all files were on.
            if (_isAllOpenFileReport.exchange(false)) {
                VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"submitted last open file event process terminate.");
                FileEvent end;
                // Zero because the event closes the whole tree, not one process; trust and rule
                // are those of its last member.
                end.processId = 0;
                end.extendedTrust = trust;
                end.extendedRuleUUID = rule;
                end.requestType = FileEvent::PROCESS_END;
                end.immediate = false;
                handOvers.push_back(std::move(end));
            }
            // Ending the reports ended the per-process ones as well.
            for (std::uint32_t trusted : _processList.processesWithTrust(2)) enableOpenFileReport(trusted);
        }
    }
    for (const auto& item : handOvers) handOver(item);
}

// Stamps the event with the trust and rule the process has now, so a later change or the end of
// the process does not alter what is handed over.
void DriverAdapter::submitFileWork(const DriverEventEntry& entry, bool immediate) {
    const std::uint32_t pid = low32(entry.processId);
    const std::uint32_t kind = requestKind(entry.requestType);
    // Needed because the mapping below treats everything that is not an open as a rename.
    if (kind != REQUEST_FILE_OPEN && kind != REQUEST_RENAME_TARGET) return;
    FileEvent item;
    {
        // One lock for both reads, so that trust and rule come from the same verdict. It is
        // released before handOver.
        std::lock_guard lock(_processListMutex);
        item.extendedTrust = _processList.getExtendedTrust(pid);
        item.extendedRuleUUID = _processList.getRuleUUID(pid);
    }
    item.processId = static_cast<std::int32_t>(pid);
    item.path = entry.path;
    item.requestType = kind == REQUEST_FILE_OPEN ? FileEvent::FILE_OPENED : FileEvent::FILE_RENAMED;
    item.immediate = immediate;
    handOver(item);
    VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"submitted open file event, PID=\"%d\", request=%u, file path=\"%s\" .",
           pid, entry.requestType, entry.path);
}

// Calls the receiver directly on the calling thread, so a slow callback delays the next driver
// event. Without a callback the event is dropped.
void DriverAdapter::handOver(const FileEvent& event) {
    if (_fileCallback) _fileCallback(event);
}

}  // namespace VL::DriverAdapter
