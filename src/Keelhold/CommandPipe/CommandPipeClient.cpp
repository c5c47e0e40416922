#include "Keelhold/CommandPipe/CommandPipeClient.h"

#include <vector>

#include "Keelhold/CommandPipe/PipeMessages.h"
#include "Platform/Pipe/PipeClient.h"

namespace VL::CommandPipe {

namespace Pipe = VL::Platform::Pipe;

int sendRequest(const std::wstring& request, const ClientTiming& timing, const std::string& pipeName)
{
    Pipe::PipeConnection connection;
    if (Pipe::connect(pipeName, timing.connect, connection) != Pipe::Connected::Ok) return 4;
    if (!connection.write(requestBytes(request), timing.reply)) return 2;
    std::vector<std::uint8_t> reply;
    if (connection.read(reply, kMaxReplyBytes, timing.reply) != Pipe::ReadResult::Message) return 3;
    return replyNumber(reply.data(), reply.size());
}

}  // namespace VL::CommandPipe
