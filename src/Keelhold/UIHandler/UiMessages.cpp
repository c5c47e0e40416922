// What the handler sends to a user's tray program (configuration, switches, icon) and what
// it does with the tray program's requests. Each operation holds the messenger's clients
// lock while it reads a client's UI state, sends and stores the new state, so two threads
// never interleave on one client.
#include <chrono>
#include <thread>

#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/UIHandler/UiTexts.h"
#include "Keelhold/UIHandler/UiUsers.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"

namespace VL::UIHandler {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;

namespace {

// Three lookups with a pause after the first and the second, so giving up costs two pauses.
constexpr int kUuidLookups = 3;

// The key of a request: its first field, taken whole.
std::wstring keyOfRequest(const MsgProtocol& message)
{
    const std::wstring& text = message.text();
    // Without a TAB, find returns npos and substr yields the whole text, so a request of one field
    // is its own key.
    return text.substr(0, text.find(L'\t'));
}

}  // namespace

// The UUID comes from the client's stored UI state, not from the key, so a client whose state is
// still empty gets no configuration. setIconNotification takes the clients lock again on this
// thread, which requires a lock that its owner may take twice.
void UIHandler::syncUIEssential(const std::wstring& userKey)
{
    VL_LOG(LogLevel::INFO, LogCategory::GUI, L"Giving new UI settings for user = %s", userKey);
    std::lock_guard clients(_messenger->clientsLock());
    MsgProtocol stateMessage;
    // No state means that no client is known for the key, for example when the tray program ended
    // after the key was queued; there is nobody to send to.
    if (!_messenger->getClientState(userKey, stateMessage)) return;
    const UiState state = UiState::parse(stateMessage.text());
    std::shared_ptr<SettingsEntity> row;
    // An empty UUID is kept away from the store; the row stays null and the warning below ends the
    // call.
    if (!state.userUuid.empty()) {
        VL::Store::MainStoreReader reader;
        row = reader.selectSettingsEntityByUUIDOrSID(state.userUuid);
    }
    if (!row) {
        VL_LOG(LogLevel::WARN, LogCategory::GUI, L"Cannot find user(%s)'s settings in DB.", userKey);
        return;
    }
    sendUIConfig(userKey, row->UserUUID, row->MachineName, row->MachineUUID, row->ServerHost,
                 static_cast<std::int32_t>(row->ClientState));
    // A user who has not connected yet gets the configuration but keeps the present switches. For
    // the others, a menu value of 0 hides the icon, while 1 and -1 show it.
    if (row->ClientState != VL::Enums::ClientState::NeverConnected) {
        // Undefined (-1) switches count as on, as the tray program's defaults.
        setIconNotification(userKey, row->DisplaySystemTrayMenu == 0, row->DisplayNotifications != 0);
    }
}

// The text is composed and logged even when the messenger is stopped, so the log shows what would
// have gone out. The client's UI state is left alone because it holds none of these fields except
// the UUID.
void UIHandler::sendUIConfig(const std::wstring& userKey, const std::wstring& userUuid, const std::wstring& machineName,
                             const std::wstring& machineUuid, const std::wstring& serverHost, std::int32_t clientState)
{
    const std::wstring text =
        composeConfigurationText(userKey, userUuid, machineName, machineUuid, serverHost, clientState, agentVersionText());
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"Setup configuration: %s", text);
    if (!_messenger->isRunning()) return;
    if (_messenger->sendMessage(userKey, guiMessage(GUI_OPCODE_TRANSFER_CONFIGURATION, text))) {
        VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"GUI_OPCODE_TRANSFER_CONFIGURATION has been executed.");
    } else {
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"GUI_OPCODE_TRANSFER_CONFIGURATION Error. Errorcode = %d.", 0);
    }
}

// Sends the two switches together, and only when at least one differs from the stored state. The
// new state is stored after a successful send, so a failed one leaves the difference in place and
// the next sync tries again.
void UIHandler::setIconNotification(const std::wstring& userKey, bool hide, bool notify)
{
    std::lock_guard clients(_messenger->clientsLock());
    MsgProtocol stateMessage;
    if (!_messenger->getClientState(userKey, stateMessage)) {
        VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"Trayden.exe for user has not been initialized. Abort the method.");
        return;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"Reccent UI status: %s ", stateMessage.text());
    UiState state = UiState::parse(stateMessage.text());
    // With hide false and notify true stored, a request for the same pair ends here and spares the
    // tray program a message.
    if ((state.hide == hide && state.notify == notify) || !_messenger->isRunning()) return;
    if (!_messenger->sendMessage(userKey, switchesMessage(hide, notify))) {
        VL_LOG(LogLevel::WARN, LogCategory::GUI, L"GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION Error");
        return;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI,
           L"GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION has been executed.");
    if (hide) {
        VL_LOG(LogLevel::DEBUG, LogCategory::GUI,
               L"*db*GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION has been executed HIDE is TRUE.");
    } else {
        VL_LOG(LogLevel::DEBUG, LogCategory::GUI,
               L"*db*GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION has been executed HIDE is FALSE.");
    }
    // Only the switches change; the UUID and the icon parsed above are written back as they were.
    state.hide = hide;
    state.notify = notify;
    _messenger->setClientState(userKey, state.message());
}

// Unlike the switches, the icon is sent even when the stored state already names it. The state is
// updated only after the send succeeds.
void UIHandler::changeIcon(const std::wstring& userKey, bool scan)
{
    VL_LOG(LogLevel::INFO, LogCategory::GUI, L"Change user icon to user(%s), isScan = %d", userKey, scan ? 1 : 0);
    const std::wstring& icon = scan ? _scanIconName : _defaultIconName;
    if (!_messenger->isRunning()) {
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON skipped.");
        return;
    }
    std::lock_guard clients(_messenger->clientsLock());
    MsgProtocol stateMessage;
    if (!_messenger->getClientState(userKey, stateMessage)) return;
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"MsgProtocol befor msg = %s", stateMessage.text());
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON start execution.");
    const MsgProtocol message = guiMessage(GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON, icon);
    if (!_messenger->sendMessage(userKey, message)) {
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON Error");
        return;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI,
           L"GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON has been executed. Message = %s", message.text());
    // This state was read before the send. It is still current because the clients lock has been
    // held since, so writing it back cannot undo another thread's change of the switches.
    UiState state = UiState::parse(stateMessage.text());
    state.icon = icon;
    const MsgProtocol after = state.message();
    _messenger->setClientState(userKey, after);
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"MsgProtocol after msg = %s", after.text());
}

// The flag is set before the rows are read, so a tray program that starts while this loop runs
// still gets the scan icon from handleStartConfirmation.
void UIHandler::setScanIconForAllUsers(bool scan)
{
    _scanFlag = scan;
    std::vector<std::shared_ptr<SettingsEntity>> rows;
    {
        // The rows are collected first and the reader is closed before the loop, because each send
        // may wait for a tray program and would otherwise keep the store reader open.
        VL::Store::MainStoreReader reader;
        rows = reader.select<SettingsEntity>();
    }
    for (const auto& row : rows) {
        const std::wstring key = row->UserDomain + L"\\" + row->UserName;
        // Users without a tray program are skipped here. A client that leaves after this test is
        // caught in changeIcon, which looks up its state again under the lock.
        if (_messenger->hasClient(key)) changeIcon(key, scan);
    }
}

// Clears the signal that a user's update request sets in cbMessageHandleFunc, so that the next
// request can be noticed.
void UIHandler::setManualUpdateDone()
{
    if (_manualUpdate) _manualUpdate->reset();
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"Reset ManualUpdateBell");
}

// Entry point for the tray program's requests. Each is logged with its key, and an id without a
// case of its own has no further effect.
void UIHandler::cbMessageHandleFunc(std::int32_t messageId, MsgProtocol& message)
{
    const std::wstring key = keyOfRequest(message);
    VL_LOG(LogLevel::INFO, LogCategory::GUI, L"Received command(%d) from user(%s)", messageId, key);
    switch (messageId) {
    case MSG_USER_UPDATE_REQUEST:
        VL_LOG(LogLevel::WARN, LogCategory::GUI, L"User triggered update.");
        // The request counts only when its key belongs to a known client, and it is dropped when
        // there is no update signal to set.
        if (_messenger->hasClient(key) && _manualUpdate) _manualUpdate->set();
        break;
    case MSG_ACT_PROC_STARTED_ID:
        VL_LOG(LogLevel::WARN, LogCategory::GUI, L"Received MSG_ACT_PROC_STARTED from Trayden.exe");
        handleStartConfirmation(key);
        break;
    default:
        break;
    }
}

// Brings a newly started tray program up to date: find the user's UUID, store a default state if
// there is none, send configuration and switches, then the scan icon if a scan is on. The clients
// lock is taken only after the lookups, so the pauses between them do not block other clients.
void UIHandler::handleStartConfirmation(const std::wstring& userKey)
{
    std::wstring userUuid;
    for (int lookup = 1; userUuid.empty(); ++lookup) {
        {
            // Each lookup opens its own reader and closes it before the pause, so the store is not
            // held while waiting for the user's row to appear.
            VL::Store::MainStoreReader reader;
            userUuid = getUserUUIDbyName(reader, userKey);
        }
        if (!userUuid.empty()) break;
        // The third failure returns before another pause and stores no state for the client.
        if (lookup == kUuidLookups) {
            VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"After 3 times retry still cannot get proper UUID!! ");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(_timings.uuidRetryMs));
    }
    std::lock_guard clients(_messenger->clientsLock());
    MsgProtocol stateMessage;
    if (!_messenger->getClientState(userKey, stateMessage)) return;
    // Only an empty state is filled, so existing switches and icon survive a repeated
    // confirmation. This must come before syncUIEssential, which reads the UUID from the state.
    if (stateMessage.text().empty()) {
        VL_LOG(LogLevel::WARN, LogCategory::GUI, L"New and now default custom data");
        _messenger->setClientState(userKey, UiState{userUuid, _defaultIconName, false, true}.message());
    }
    syncUIEssential(userKey);
    // This client may have been absent when setScanIconForAllUsers ran, so it catches up here.
    // Going last also lets the scan icon replace the default one just stored.
    if (_scanFlag) changeIcon(userKey, true);
}

}  // namespace VL::UIHandler
