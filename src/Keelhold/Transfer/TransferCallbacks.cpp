#include "Keelhold/Transfer/TransferCallbacks.h"

#include "Keelhold/Transfer/TransferBuffers.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <algorithm>
#include <atomic>

namespace VL::Transfer::TransferImpl {

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* sinkPointer)
{
    const std::size_t bytes = size * count;
    auto* sink = static_cast<Sink*>(sinkPointer);
    if (sink == nullptr || sink->stream == nullptr) {
        return bytes;
    }
    if (bytes > sink->limit - std::min(sink->limit, sink->written)) {
        sink->overflowed = true;
        return 0;
    }
    try {
        sink->stream->write(data, static_cast<std::streamsize>(bytes));
    } catch (...) {
        return 0;
    }
    sink->written += bytes;
    return bytes;
}

std::size_t sendData(char* buffer, std::size_t size, std::size_t count, void* uploadPointer)
{
    auto* upload = static_cast<Upload*>(uploadPointer);
    if (upload == nullptr) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::GENERAL, L"stream is null in Transfer::sendData");
        return 0;
    }
    const std::uint64_t left = upload->size - std::min(upload->size, upload->position);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    if (n == 0) {
        return 0;
    }
    upload->buffer.read(buffer, static_cast<std::streamsize>(n));
    const auto got = static_cast<std::size_t>(upload->buffer.gcount());
    upload->position += got;
    return got;
}

int progressCallback(void* stop, long long, long long, long long, long long)
{
    const auto* flag = static_cast<const std::atomic<bool>*>(stop);
    return flag != nullptr && flag->load() ? 1 : 0;
}

}  // namespace VL::Transfer::TransferImpl
