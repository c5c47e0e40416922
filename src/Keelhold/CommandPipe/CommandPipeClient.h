#pragma once
// One request through the command pipe as a client: connect, write the request with its zero
// character, read one reply.
#include <chrono>
#include <string>

namespace VL::CommandPipe {

inline constexpr const char* kPipeName = "vlagent_2_0";

struct ClientTiming {
    // How long a full server queue is waited on.
    std::chrono::milliseconds connect{10000};
    // How long the reply is waited for. Longer than the server's idle limit for a silent
    // client (10 s), so a client ahead in the queue cannot make us miss our reply.
    std::chrono::milliseconds reply{15000};
};

// The reply as a number (replyNumber), or 4 when the pipe cannot be opened, 2 when the request
// cannot be written, 3 when no reply can be read (none in time, the server closed, a reply
// longer than kMaxReplyBytes).
int sendRequest(const std::wstring& request, const ClientTiming& timing = {},
                const std::string& pipeName = kPipeName);

}  // namespace VL::CommandPipe
