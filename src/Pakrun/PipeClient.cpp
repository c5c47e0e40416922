#include "Pakrun/PipeClient.h"

#include "Keelhold/CommandPipe/CommandPipeClient.h"

namespace VL::Pakrun {

namespace {

// A 512-character buffer that always keeps room for a terminator.
constexpr std::size_t kReplyBytes = 1022;

}  // namespace

PipeClient::PipeClient(StopTiming timing, std::string pipeName) : _timing(timing), _pipeName(std::move(pipeName)) {}

int PipeClient::send(const std::wstring& request) const
{
    VL::CommandPipe::ClientTiming timing;
    timing.connect = _timing.connectWait;
    timing.busyFor = _timing.busyFor;
    timing.reply = _timing.reply;
    return VL::CommandPipe::sendRequest(request, timing, _pipeName, kReplyBytes);
}

}  // namespace VL::Pakrun
