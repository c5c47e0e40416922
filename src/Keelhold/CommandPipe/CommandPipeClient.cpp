/*
 * Performs one complete exchange with the pipe's server and turns each way of failing into its own
 * number; the connection closes when it goes out of scope.
 */
#include "Keelhold/CommandPipe/CommandPipeClient.h"

#include <chrono>
#include <vector>

#include "Platform/Pipe/PipeClient.h"

namespace VL::CommandPipe {

namespace Pipe = VL::Platform::Pipe;

int sendRequest(const std::wstring& request, const ClientTiming& timing, const std::string& pipeName,
                std::size_t maxReplyBytes)
{
    Pipe::PipeConnection connection;
    const auto busyUntil = std::chrono::steady_clock::now() + timing.busyFor;
    for (;;) {
        const Pipe::Connected connected = Pipe::connect(pipeName, timing.connect, connection);
        if (connected == Pipe::Connected::Ok) break;
        // Only a busy pipe is tried again. The clock is read after the attempt, so even a busyFor
        // of zero makes one try.
        if (connected != Pipe::Connected::Busy || std::chrono::steady_clock::now() >= busyUntil) return 4;
    }
    if (!connection.write(requestBytes(request), timing.reply)) return 2;
    std::vector<std::uint8_t> reply;
    if (connection.read(reply, maxReplyBytes, timing.reply) != Pipe::ReadResult::Message) return 3;
    return replyNumber(reply.data(), reply.size());
}

}  // namespace VL::CommandPipe
