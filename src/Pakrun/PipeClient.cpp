#include "Pakrun/PipeClient.h"

#include <chrono>
#include <vector>

#include "Keelhold/CommandPipe/PipeMessages.h"
#include "Platform/Pipe/PipeClient.h"

namespace VL::Pakrun {

namespace Pipe = VL::Platform::Pipe;

namespace {

// A 512-character buffer that always keeps room for a terminator.
constexpr std::size_t kReplyBytes = 1022;

}  // namespace

PipeClient::PipeClient(StopTiming timing, std::string pipeName) : _timing(timing), _pipeName(std::move(pipeName)) {}

int PipeClient::send(const std::wstring& request) const
{
    Pipe::PipeConnection connection;
    const auto busyUntil = std::chrono::steady_clock::now() + _timing.busyFor;
    for (;;) {
        const Pipe::Connected connected = Pipe::connect(_pipeName, _timing.connectWait, connection);
        if (connected == Pipe::Connected::Ok) break;
        if (connected != Pipe::Connected::Busy || std::chrono::steady_clock::now() >= busyUntil) return 4;
    }
    if (!connection.write(VL::CommandPipe::requestBytes(request), _timing.reply)) return 2;
    std::vector<std::uint8_t> reply;
    if (connection.read(reply, kReplyBytes, _timing.reply) != Pipe::ReadResult::Message) return 3;
    return VL::CommandPipe::replyNumber(reply.data(), reply.size());
}

}  // namespace VL::Pakrun
