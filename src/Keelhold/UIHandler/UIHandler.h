#pragma once
// The service's side of the per-user tray programs: runs the messenger, scans the processes
// for users who need a tray program and starts one for each (one per user key), keeps each
// user's UI state, pushes configuration, icon mode, hide and notification switches and
// blocked-execution events, and handles what the tray program sends back.
//
// No evaluation worker waits for a tray program: sendEventLog only queues the event (at most
// 10,000 waiting) for the UI sender thread, which also resends the configuration of the users
// that UiResendQueue names (through syncUIEssential). hasClient asks the messenger's key set.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Keelhold/Core/ICoreComponent.h"
#include "Keelhold/MsgMaster/MsgMaster.h"
#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"

namespace VL::Platform {
class DeviceEvent;
class ProcessHandle;
}

namespace VL::UIHandler {

class UIHandler : public VL::ICoreComponent {
public:
    // Waits of the user loop; tests shorten them.
    struct Timings {
        int firstRescanMs = 1000;
        int loopStepMs = 5000;
        int uuidRetryMs = 1000;
        MsgMaster::Timings messenger;
    };

    // manualUpdate: the service's manual-update event (set on a user's update request).
    // (Two constructors: a default argument of a nested type with member initialisers is not
    // usable inside its own class.)
    explicit UIHandler(std::shared_ptr<VL::Platform::DeviceEvent> manualUpdate = nullptr);
    UIHandler(std::shared_ptr<VL::Platform::DeviceEvent> manualUpdate, Timings timings);
    ~UIHandler() override;

    void initialize() override;
    void terminate() override;

    void DoLoginMSG(const std::wstring& userName);
    void AsyncScan();
    std::int32_t pendingScans() const;

    void syncUIEssential(const std::wstring& userKey);
    void sendUIConfig(const std::wstring& userKey, const std::wstring& userUuid, const std::wstring& machineName,
                      const std::wstring& machineUuid, const std::wstring& serverHost, std::int32_t clientState);
    void setIconNotification(const std::wstring& userKey, bool hide, bool notify);
    void changeIcon(const std::wstring& userKey, bool scan);
    void setScanIconForAllUsers(bool scan);
    // Queues the event for the sender thread; true when queued.
    bool sendEventLog(const std::wstring& userUuid, const std::wstring& action, const std::wstring& time,
                      const std::wstring& appName, const std::wstring& appFolder, const std::wstring& hash,
                      const std::wstring& policyName, const std::wstring& policyId, const std::wstring& ruleName,
                      const std::wstring& ruleId);
    void setManualUpdateDone();
    void cbMessageHandleFunc(std::int32_t messageId, MsgProtocol& message);

    bool hasClient(const std::wstring& userKey) const { return _messenger->hasClient(userKey); }
    MsgMaster& messenger() { return *_messenger; }

    // One scan pass over the processes (the loop's step; tests call it directly).
    void scanUsers();

private:
    // One blocked-execution event waiting for the sender thread.
    struct QueuedEvent {
        std::wstring key;
        std::wstring text;
    };
    static constexpr std::size_t kMaxQueuedEvents = 10000;

    void initAndMonitorUsers();
    // Sleeps `ms` unless terminate() comes first; false when the handler is stopping.
    bool pause(int ms);
    bool initNewAgentUIIfNew(std::wstring& userUuid, std::shared_ptr<VL::Platform::ProcessHandle> process, pid_t pid);
    void handleStartConfirmation(const std::wstring& userKey);

    void startSender();
    void stopSender();
    void senderLoop();
    void sendQueuedEvent(const QueuedEvent& event);

    const std::wstring _scanIconName = L"scan";
    const std::wstring _defaultIconName = L"default";
    const std::wstring _trayProgramName = L"Trayden.exe";
    std::atomic<bool> _scanFlag{false};
    Timings _timings;
    std::shared_ptr<VL::Platform::DeviceEvent> _manualUpdate;
    std::unique_ptr<MsgMaster> _messenger;

    std::int32_t _pendingScans = 0;
    mutable std::mutex _crScansPending;

    // Start and stop of the messenger and the sender are serialised, so a terminate() that
    // overlaps initialize() always leaves both stopped.
    std::mutex _lifecycle;
    std::mutex _stopMutex;
    std::condition_variable _stopChanged;

    std::mutex _queueMutex;
    std::condition_variable _queueChanged;
    std::deque<QueuedEvent> _events;
    bool _resendWanted = false;
    bool _senderStop = false;
    std::thread _sender;
};

// The event line's nine fields joined by "\v", with the manifest rule and the middle cuts
// (name and folder 256, policy and rule names 128 UTF-16 units).
std::wstring composeEventText(const std::wstring& action, const std::wstring& time, std::wstring appName,
                              std::wstring appFolder, const std::wstring& hash, const std::wstring& policyName,
                              const std::wstring& policyId, const std::wstring& ruleName, const std::wstring& ruleId);
// Longer than limit UTF-16 units: the first limit/2, "...", the last limit - limit/2 - 3 units,
// never splitting a surrogate pair.
std::wstring middleCut(const std::wstring& text, std::size_t limit);

}  // namespace VL::UIHandler
