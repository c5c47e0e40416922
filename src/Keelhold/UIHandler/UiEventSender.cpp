// The UI sender thread: evaluation workers queue blocked-execution events and return at once
// (a send waits up to 10 s for a tray program); the thread sends them and resends the
// configuration of the users that UiResendQueue names.
#include <utility>

#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/UIHandler/UiResendQueue.h"
#include "Keelhold/UIHandler/UiTexts.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"

namespace VL::UIHandler {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;

// Runs on the evaluation worker's thread and ends at the queue, so true means the event was
// queued, not that a tray program got it. It returns false for a user without a settings row, for
// a stopped messenger and for a full queue; the event is then gone, since nothing here keeps it
// for later.
bool UIHandler::sendEventLog(const std::wstring& userUuid, const std::wstring& action, const std::wstring& time,
                             const std::wstring& appName, const std::wstring& appFolder, const std::wstring& hash,
                             const std::wstring& policyName, const std::wstring& policyId,
                             const std::wstring& ruleName, const std::wstring& ruleId)
{
    QueuedEvent event;
    event.text = composeEventText(action, time, appName, appFolder, hash, policyName, policyId, ruleName, ruleId);
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"Send event log to AgentUI: %s", event.text);
    std::shared_ptr<SettingsEntity> row;
    {
        // The block ends the reader before the queue lock is taken, so a store read does not hold
        // up the sender or other workers.
        VL::Store::MainStoreReader reader;
        row = reader.selectSettingsEntityByUUIDOrSID(userUuid);
    }
    if (!row) {
        VL_LOG(LogLevel::WARN, LogCategory::GUI, L"No user (%s) in DB. Cann't send Event log message. ", userUuid);
        return false;
    }
    // The key is stored with the event, so the sender thread needs no store lookup of its own to
    // address it.
    event.key = row->UserDomain + L"\\" + row->UserName;
    if (!_messenger->isRunning()) {
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"MsgMaster is not running. Cannot send message.");
        return false;
    }
    {
        std::lock_guard lock(_queueMutex);
        // A full queue drops the new event and keeps the older ones, which bounds memory while
        // slow tray programs hold the sender back.
        if (_events.size() >= kMaxQueuedEvents) {
            VL_LOG(LogLevel::WARN, LogCategory::GUI,
                   L"%u events wait for the tray programs already. The event for user (%s) is dropped.",
                   static_cast<std::uint32_t>(_events.size()), event.key);
            return false;
        }
        _events.push_back(std::move(event));
    }
    _queueChanged.notify_one();
    return true;
}

namespace {

// The handler whose sender the resend queue wakes; another handler's stop leaves it alone.
std::mutex hookOwnerMutex;
// Guarded by hookOwnerMutex and only compared with this, not dereferenced.
const UIHandler* hookOwner = nullptr;

}  // namespace

// A call while the thread is still joinable changes nothing. The flags are set before the thread
// starts, so its first pass already sees them.
void UIHandler::startSender()
{
    if (_sender.joinable()) return;
    {
        std::lock_guard lock(_queueMutex);
        // stopSender leaves this flag true; without the reset a restarted thread would return at
        // its first wait.
        _senderStop = false;
        _resendWanted = true;   // keys queued while no sender ran
    }
    {
        std::lock_guard owner(hookOwnerMutex);
        hookOwner = this;
        // The hook captures this, so it has to be removed before the handler goes away. It sets
        // the flag under _queueMutex, because otherwise the change could fall between the sender's
        // test of its condition and its sleep, and the wakeup would be lost.
        UiResendQueue::instance().setWakeHook([this] {
            {
                std::lock_guard lock(_queueMutex);
                _resendWanted = true;
            }
            _queueChanged.notify_one();
        });
    }
    _sender = std::thread([this] { senderLoop(); });
}

// The order matters: the hook is removed first, then the stop flag ends the loop, then the join
// waits for a send in progress, and only then are the remaining events discarded.
void UIHandler::stopSender()
{
    {
        std::lock_guard owner(hookOwnerMutex);
        if (hookOwner == this) {
            UiResendQueue::instance().setWakeHook({});
            hookOwner = nullptr;
        }
    }
    {
        std::lock_guard lock(_queueMutex);
        _senderStop = true;
    }
    _queueChanged.notify_one();
    // _queueMutex must not be held here, since the thread needs it to see the stop flag and the
    // join would wait forever.
    if (_sender.joinable()) _sender.join();
    std::lock_guard lock(_queueMutex);
    if (!_events.empty()) {
        VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"%u events for the tray programs dropped at stop.",
               static_cast<std::uint32_t>(_events.size()));
        _events.clear();
    }
}

// Each pass does one thing: a resend of all waiting keys or a single event. Stop is tested first,
// then resends, so configuration goes out ahead of queued events.
void UIHandler::senderLoop()
{
    for (;;) {
        bool resend = false;
        QueuedEvent event;
        bool haveEvent = false;
        {
            std::unique_lock lock(_queueMutex);
            _queueChanged.wait(lock, [this] { return _senderStop || _resendWanted || !_events.empty(); });
            if (_senderStop) return;
            // The flag is cleared before takeAll runs. A key pushed after takeAll sets it again
            // and causes another pass, while one pushed in between costs at most an empty pass.
            resend = std::exchange(_resendWanted, false);
            if (!resend) {
                event = std::move(_events.front());
                _events.pop_front();
                haveEvent = true;
            }
        }
        // The queue lock is released by now, so a slow send does not block workers that are
        // queueing events.
        try {
            if (resend) {
                for (const std::wstring& key : UiResendQueue::instance().takeAll()) syncUIEssential(key);
            }
            if (haveEvent) sendQueuedEvent(event);
        } catch (const std::exception& e) {
            // A store that cannot be read costs this message, not the thread.
            VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"Exception %S caught in the UI sender.", e.what());
        }
    }
}

// The messenger is tested again because it may have stopped since the event was queued. A failed
// send is logged and the event is not queued again.
void UIHandler::sendQueuedEvent(const QueuedEvent& event)
{
    if (!_messenger->isRunning()) {
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"MsgMaster is not running. Cannot send message.");
        return;
    }
    const bool sent = _messenger->sendMessage(event.key, guiMessage(GUI_OPCODE_TRANSFER_EVENT, event.text));
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"Send message to AgentUI. Ret = %d", sent ? 1 : 0);
}

}  // namespace VL::UIHandler
