#pragma once
// The 8376-byte block that the service shares with one client program (a tray program):
// item 0 carries service-to-client messages, item 1 client-to-service ones; each has a bell
// (a message waits) and an acknowledgement (the receiver has handled it). Integers are
// little-endian, texts UTF-16 (1024 units with the terminator).
//
// Linux meaning of the handle fields: a "service" handle is a descriptor number of the
// service, a "client" handle the number the client inherited at start (ChildHandles below;
// the same for every client). Sections are memfds, events eventfds, process handles pidfds.
// The client can write every byte of the block, so the service never uses a handle value it
// reads back from it and copies a request out of item 1 once before it reads it.
#include <cstddef>
#include <cstdint>
#include <string>

struct SharedMemItem {
    std::uint64_t hBellService;        // 0
    std::uint64_t hAckService;         // 8
    std::uint64_t hBellClient;         // 16
    std::uint64_t hAckClient;          // 24
    std::uint32_t opcode;              // 32
    std::uint32_t value;               // 36: pid of a kill request, value of an alert
    std::uint32_t processId;           // 40: reserved
    std::uint32_t padding;             // 44
    std::uint64_t hProcessClient;      // 48: process handle of a new-process reply
    std::uint64_t hThreadClient;       // 56: thread handle of a new-process reply
    char16_t text[1024];               // 64: a MsgProtocol text, zero-terminated
    std::uint32_t result;              // 2112
    std::uint8_t unused[2052];         // 2116
};

struct SharedMemBlock {
    SharedMemItem toClient;            // 0
    SharedMemItem toService;           // 4168
    std::uint64_t hServiceProcessClient;   // 8336: the service's process, client handle
    std::uint64_t hClientProcessService;   // 8344: the client's process, service handle
    std::uint64_t hTempFileClient;         // 8352: -1 at creation, 0 once the client mapped
    std::uint64_t hMasterBellService;      // 8360
    std::uint64_t hMasterBellClient;       // 8368
};

static_assert(sizeof(SharedMemItem) == 4168);
static_assert(offsetof(SharedMemItem, opcode) == 32 && offsetof(SharedMemItem, hProcessClient) == 48 &&
              offsetof(SharedMemItem, text) == 64 && offsetof(SharedMemItem, result) == 2112);
static_assert(sizeof(SharedMemBlock) == 8376);
static_assert(offsetof(SharedMemBlock, toService) == 4168 && offsetof(SharedMemBlock, hServiceProcessClient) == 8336 &&
              offsetof(SharedMemBlock, hTempFileClient) == 8352 && offsetof(SharedMemBlock, hMasterBellClient) == 8368);

inline constexpr std::size_t kSharedMemBlockSize = sizeof(SharedMemBlock);
inline constexpr std::size_t kSharedMemTextUnits = 1024;   // with the terminator
inline constexpr std::uint64_t kInvalidHandleValue = ~std::uint64_t{0};

// Opcodes of an item.
inline constexpr std::uint32_t MSG_SHARED_MEM_SHUTDOWN = 701;
inline constexpr std::uint32_t MSG_SHARED_MEM_SENDMSG = 702;
inline constexpr std::uint32_t MSG_SHARED_MEM_ALERT = 703;
inline constexpr std::uint32_t MSG_CLIENT_SHUTDOWN = 1001;   // never in a block: the peer ended
inline constexpr std::uint32_t MSG_SHARED_MEM_NEWPROCESS = 1002;
inline constexpr std::uint32_t SHARED_MEM_OPCODE_KILL_PROCESS = 1003;
inline constexpr std::uint32_t MSG_ACT_PROC_STARTED = 1004;

// Message ids inside a 702 text.
inline constexpr std::uint32_t GUI_OPCODE_TRANSFER_CONFIGURATION = 2;
inline constexpr std::uint32_t GUI_OPCODE_TRANSFER_EVENT = 3;
inline constexpr std::uint32_t GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON = 4;
inline constexpr std::uint32_t GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION = 5;
inline constexpr std::uint32_t GUI_OPCODE_TRANSFER_ADMINISTRATOR_PASSWORD = 6;
inline constexpr std::uint32_t MSG_USER_UPDATE_REQUEST = 8;

// The descriptor numbers a client program inherits; the client fields of its block hold them.
namespace ChildHandles {
inline constexpr int ServiceProcess = 3;   // pidfd of the service
inline constexpr int Section = 4;          // the block's memfd
inline constexpr int TempFile = 5;         // the path file (the client removes it once mapped)
inline constexpr int ToClientBell = 6;
inline constexpr int ToClientAck = 7;
inline constexpr int ToServiceBell = 8;
inline constexpr int ToServiceAck = 9;
inline constexpr int MasterBell = 10;
inline constexpr int Highest = MasterBell;
}  // namespace ChildHandles

// Writes `text` as UTF-16 with its terminator into an item's text field. False (the field
// left untouched) when it needs 1024 units or more.
bool putItemText(SharedMemItem& item, const std::wstring& text);
// The item's text read once: at most 1023 units up to the first zero, unpaired surrogates
// replaced, so a peer that scribbles on the field cannot make the reader overrun it.
std::wstring takeItemText(const SharedMemItem& item);
