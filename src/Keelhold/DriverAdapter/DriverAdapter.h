#pragma once
// The service's client of the driver: starts the driver services, opens the device and an
// event session, protects the service, and then, on its own thread, fetches the driver's
// events. Every execution request becomes a ProcessEvent on the work pool, whose verdict
// callback answers the driver; creation and exit events keep the process list, in which
// children take their parent's extended trust and first verdicts are recorded. For processes
// that a rule trusts to change the system, open-file reports are switched on and reported
// files go to the trusted-source collector. Lost events end the session and open a new one.
//
// Trust level 3 (all system modifications) is one process tree at a time: the process whose
// own image grants 3 starts the tree and file reports for every process; its descendants
// inherit 3 and are allowed; another process whose own image grants 3 while the tree runs is
// blocked, and nothing of it is recorded. The collection ends when the last listed trust-3
// process ends; then the per-process reports of trust-2 processes still running are asked
// for again (ending the reports ends theirs too).
//
// The wait for the session event also watches the device: a driver that went away ends the
// adapter thread (device failure) instead of leaving it waiting.
//
// An execution request for a module (an image mapped into a running process, marked by the
// driver in the entry) is evaluated like an image of the process, but it is never taken for
// the process's own image: it does not make the request a new process's, and its verdict is
// not recorded as the process's first verdict.
//
// The session is ended exactly once: whoever takes the session event first (a stop by
// command, the thread's own end, a re-initialisation) sends IOCTL_END_SESSION; the others find
// no session.
//
// forgetVerdicts tells the driver that verdicts may have changed (IOCTL_FORGET_VERDICTS), so
// what it caches of earlier allows is dropped; it begins a new VerdictEpoch. An allow that holds
// for any opener is sent as such only while the epoch it was decided in lasts; the check and
// the reply are one step against a forget, so no allow of the old policy is cached after it.
// Each forget also tells the driver, user by user, what the policy answers for content without
// a hash (IOCTL_UNHASHED_ANSWERS): the driver answers so alone when the service is slow, and its
// kernel gate refuses what it cannot hold for the users refused.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Keelhold/DriverAdapter/DriverEventEntry.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Keelhold/DriverAdapter/DriverServices.h"
#include "Keelhold/ProcessListManager/ProcessList.h"
#include "Keelhold/ProcessProvider/FileEvent.h"
#include "Keelhold/ProcessProvider/ProcessProvider.h"
#include "Platform/DeviceChannel/DeviceChannel.h"
#include "Platform/DeviceChannel/DeviceEvent.h"

namespace VL::DriverAdapter {

class DriverAdapter : public VL::ProcessProvider::ProcessProvider {
public:
    using FileCallback = std::function<void(const VL::ProcessProvider::FileEvent&)>;
    using UserCallback = VL::ProcessListManager::ProcessList::UserCallback;

    // Status of the event functions.
    static constexpr int STATUS_NORMAL = 0;
    static constexpr int STATUS_DEVICE_FAILED = 3;
    static constexpr int STATUS_REINITIALIZE = 4;

    DriverAdapter(Handler handler, FileCallback fileCallback, UserCallback userCallback = {},
                  DriverServices services = {});
    ~DriverAdapter() override;

    // Before the first initialize.
    void setFileCallback(FileCallback fileCallback);
    // The diagnostic switch that removes the debug privilege from new processes.
    void setRemoveDebugPrivilege(bool on) { _removeDebugPrivilege = on; }

    // Starts the driver services, opens the device and the session, protects the service and
    // starts the work pool.
    bool initialize();
    // The adapter thread's body; returns when event handling has ended (the device is closed).
    void run();
    // Ends everything and stops the driver services (with or without an open device).
    bool stopDriver();
    bool setDriverSystemStart(bool systemStart);
    bool disableProtection();
    // False when no device is open or the driver refused it (a driver that caches nothing).
    bool forgetVerdicts();

    // The verdict callback of every request (on a pool worker); the delivery result. The first
    // verdict of a process's own image is recorded in the process list (its hash, trust and
    // rule); a module's verdict (`module`) never is.
    bool replyEvent(const VL::ProcessProvider::PROCESS_IDENTIFIER& id, bool block,
                    const VL::ProcessProvider::ReplyEvent& details, bool module = false);

    bool isDeviceOpen() const;
    bool isSessionOpen() const;
    bool isAllOpenFileReport() const { return _isAllOpenFileReport.load(); }
    std::int32_t outstandingReplies() const { return _outstandingReplies.load(); }
    // A copy of the process's list entry.
    std::optional<VL::ProcessListManager::ProcessList::Entry> listedProcess(std::uint32_t pid) const;

    // Sets shutdown and signals the session event, so a thread that waits for the driver's
    // events ends at once rather than at the end of its wait slice.
    void shutdownAndWake();

protected:
    // On the worker: the request's token and process handle.
    void prepare(VL::ProcessProvider::ProcessEvent& event) override;

private:
    struct OpenFile {
        std::wstring path;
        std::uint32_t processId = 0;
    };

    // Services and device.
    bool startDriver();
    bool initDevice();
    bool initSession();
    bool endSession(int& status, bool signal);
    void closeDevice();
    bool enableProtection();
    bool enableOpenFileReport(std::uint32_t processId);
    bool disableOpenFileReport();
    bool tellUnhashedAnswers();
    bool reply(std::uint64_t processId, std::uint64_t parentProcessId, bool block, bool anyOpener = false,
               std::uint64_t epoch = 0);
    std::uint32_t control(std::uint32_t code, const void* input, std::uint32_t inputLength,
                          void* output = nullptr, std::uint32_t outputLength = 0,
                          std::uint32_t* bytesReturned = nullptr);
    std::shared_ptr<VL::Platform::DeviceChannel> device() const;
    std::shared_ptr<VL::Platform::DeviceEvent> sessionEvent() const;

    // Adapter thread.
    void waitOnEventLoop();
    int waitProcessEvent();
    int processEvent();
    bool processEvent(const DriverEventEntry& entry, std::uint32_t& requiredSize, int& status);
    void processEnded(const DriverEventEntry& entry);
    void submitProcessWork(const DriverEventEntry& entry);
    // The owners of the processes this round of batches listed, once its requests went out.
    void markNewOwners();
    void submitFileWork(const DriverEventEntry& entry, bool immediate);
    void handOver(const VL::ProcessProvider::FileEvent& event);
    bool waitForOutstandingReplies(int steps, int stepMs, int& slept);

    FileCallback _fileCallback;
    DriverServices _services;
    bool _removeDebugPrivilege = false;

    mutable std::mutex _deviceMutex;  // the pointers below, not the requests
    std::shared_ptr<VL::Platform::DeviceChannel> _device;
    std::shared_ptr<VL::Platform::DeviceEvent> _sessionEvent;

    std::atomic<bool> _isAllOpenFileReport{false};
    std::atomic<std::int32_t> _outstandingReplies{0};

    // A forget and a cacheable reply are sent one at a time (see forgetVerdicts).
    std::mutex _verdictsMutex;

    mutable std::mutex _processListMutex;
    VL::ProcessListManager::ProcessList _processList;

    // Adapter thread only.
    std::array<std::uint8_t, EVENT_BUFFER_SIZE> _eventBuffer{};
    // When the batch in _eventBuffer was fetched: an entry has no time of its own, and its
    // start was held at the latest then.
    VL::ProcessProvider::VerdictClock::time_point _fetchedAt{};
    std::map<std::uint64_t, OpenFile> _openFiles;
    std::wstring _pendingRenameSource;
    std::vector<std::uint32_t> _unmarkedOwners;
};

}  // namespace VL::DriverAdapter
