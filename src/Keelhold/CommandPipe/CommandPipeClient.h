#pragma once
// One request through the command pipe as a client: connect, write the request with its zero
// character, read one reply.
#include <chrono>
#include <cstddef>
#include <string>

#include "Keelhold/CommandPipe/PipeMessages.h"

namespace VL::CommandPipe {

inline constexpr const char* kPipeName = "vlagent_2_0";

struct ClientTiming {
    // One wait for room in a full server queue (the busy pipe)...
    std::chrono::milliseconds connect{1000};
    // ...tried again until this much has passed in all. The server drops a silent client after
    // its idle limit (1 s), so a queue full of them (the listen backlog of 8 and the one being
    // served) drains in about 10 s; a flood that keeps it full cannot hold a client for ever.
    std::chrono::milliseconds busyFor{20000};
    // How long the reply is waited for: longer than the queue ahead of us takes to drain.
    std::chrono::milliseconds reply{15000};
};

// The reply as a number (replyNumber), or 4 when the pipe cannot be opened (also when it stays
// busy for busyFor), 2 when the request cannot be written, 3 when no reply can be read (none in
// time, the server closed, a reply longer than maxReplyBytes).
int sendRequest(const std::wstring& request, const ClientTiming& timing = {},
                const std::string& pipeName = kPipeName, std::size_t maxReplyBytes = kMaxReplyBytes);

}  // namespace VL::CommandPipe
