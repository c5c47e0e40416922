#pragma once
// The texts the tray program reads: the configuration line ("#" between fields), the UI state
// a client keeps (TAB between fields) and the message of each opcode. The tray program splits
// its lines at every separator, so a separator inside a field would shift every later field:
// such characters become spaces.
#include <cstdint>
#include <string>

#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"

namespace VL::UIHandler {

// Opcodes of the messages to the tray program (the first field of every message).
inline constexpr std::uint32_t GUI_OPCODE_TRANSFER_CONFIGURATION = 2;
inline constexpr std::uint32_t GUI_OPCODE_TRANSFER_EVENT = 3;
inline constexpr std::uint32_t GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON = 4;
inline constexpr std::uint32_t GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION = 5;
// Requests of the tray program that reach the handler.
inline constexpr std::int32_t MSG_USER_UPDATE_REQUEST = 8;
inline constexpr std::int32_t MSG_ACT_PROC_STARTED_ID = 1004;

// The user name part of a key: after its last "\" (the whole key without one).
std::wstring userNameOfKey(const std::wstring& userKey);
// The domain part: before the last "\" (empty without one).
std::wstring domainOfKey(const std::wstring& userKey);

// "Never-Connected", "Rebuilding-Database", "Connected", "Not-Connected"; empty otherwise.
std::wstring clientStateText(std::int32_t clientState);
// The registry's "Version", ".0.", the registry's "Build".
std::wstring agentVersionText();
// The seven configuration fields joined by "#".
std::wstring composeConfigurationText(const std::wstring& userKey, const std::wstring& userUuid,
                                      const std::wstring& machineName, const std::wstring& machineUuid,
                                      const std::wstring& serverHost, std::int32_t clientState,
                                      const std::wstring& version);

// The UI state a client keeps: user UUID, icon name, hide flag, notification flag.
struct UiState {
    std::wstring userUuid;
    std::wstring icon;
    bool hide = false;
    bool notify = true;

    // Fields taken whole from the text (a UUID is longer than a read token); a flag is set
    // when its number is not 0.
    static UiState parse(const std::wstring& text);
    MsgProtocol message() const;
};

// A message to the tray program: the opcode, then the fields.
MsgProtocol guiMessage(std::uint32_t opcode, const std::wstring& text);
MsgProtocol switchesMessage(bool hide, bool notify);

}  // namespace VL::UIHandler
