#pragma once
// A client's request, copied out of its item once before anything reads it: the client can
// rewrite the block at any moment, so every later decision works on this copy. Pure
// functions, no side effects (the fuzz target drives them with arbitrary items).
#include <cstdint>
#include <string>

#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"
#include "VlAgentCommon/SharedMem/SharedMemBlock.h"

struct ClientRequest {
    std::uint32_t opcode = 0;
    std::uint32_t value = 0;
    std::uint32_t processId = 0;   // reserved; only printed in replies
    std::wstring text;   // at most 1023 UTF-16 units
};

// One read of the opcode, the value and the text.
ClientRequest copyClientRequest(const SharedMemItem& item);

// 702: the message id is the text's first field as a number (0 when it is none).
std::int32_t messageIdOf(const std::wstring& text);
// 702: the key, then the request's text as one appended text, so its fields follow the key.
MsgProtocol forwardedMessage(const std::wstring& key, const std::wstring& text);

// 1002: the command line is the first field whole (up to the first TAB), the creation flags
// the second field read as a decimal number (values past 32 bits read as all ones).
struct NewProcessRequest {
    std::wstring commandLine;
    std::uint32_t flags = 0;
};
NewProcessRequest parseNewProcessRequest(const std::wstring& text);

// The creation flag a client may not ask for: a suspended process would wait for handles
// that never come.
inline constexpr std::uint32_t kCreateSuspended = 0x4;
