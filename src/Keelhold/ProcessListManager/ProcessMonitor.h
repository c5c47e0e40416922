#pragma once
// Execution control without the driver: once a second the monitor lists the running
// processes, queues each process image it has not seen before on its own work pool of four
// workers, and ends the processes the evaluation blocks. Blocked processes have already
// started when they are ended.
//
// A process is ended only through the pidfd taken when its request was made, after the
// pidfd's start time was checked against the listed one: a pid that names another process by
// the time of the verdict is never signalled. A process that is already gone is no failure.
//
// What is judged is the image the process runs (/proc/<pid>/exe), whatever its path names by
// the time of the poll; the path is only what is shown and reported.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Keelhold/ProcessListManager/ProcessList.h"
#include "Keelhold/ProcessProvider/ProcessProvider.h"
#include "Platform/Process/ProcessHandle.h"

namespace VL::ProcessListManager {

class ProcessMonitor : public VL::ProcessProvider::ProcessProvider {
public:
    using ProcessHandlePtr = std::shared_ptr<VL::Platform::ProcessHandle>;

    explicit ProcessMonitor(Handler handler, ProcessList::UserCallback userCallback = {});
    ~ProcessMonitor() override;

    // Set by the owner before the thread starts (the thread body does not set it).
    void activate();
    // Thread body: polls until active is cleared.
    void waitOnEventLoop();
    int waitProcessEvent();
    // Refreshes the list; false when the process table could not be read.
    bool refresh();
    // Queues every listed process not yet submitted.
    int processEvent();
    // A refresh and a queueing pass whatever `active` says: the look at what started since the
    // last poll, made on the switch to the driver once its session holds every new start.
    void lastPass();

    // The verdict callback (on a pool worker): closes the image and ends a blocked process.
    bool replyEvent(const VL::ProcessProvider::PROCESS_IDENTIFIER& id, bool block,
                    const VL::ProcessProvider::ReplyEvent& details, const ProcessHandlePtr& process);
    // Block: SIGKILL through the pidfd. False only when a living process could not be ended.
    bool reply(const ProcessHandlePtr& process, bool block);

    // A copy of the listed entries.
    std::vector<ProcessList::Entry> listed() const;

private:
    // Queues the listed processes not yet submitted; with `whileActive` it stops once the
    // monitor is no longer active.
    void submitPending(bool whileActive);

    mutable std::mutex _listMutex;  // the monitor thread's list, read by listed()
    ProcessList _list;
};

}  // namespace VL::ProcessListManager
