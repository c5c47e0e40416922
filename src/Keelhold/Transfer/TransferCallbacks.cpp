/*
 * Moves bytes between libcurl and the two buffer records of an exchange: received data goes into a
 * Sink, the compressed request body comes out of an Upload. The upload position is shared state:
 * sendData advances it and seekData sets it, so sending resumes wherever the last seek left it.
 * Trouble is reported through return values, on which libcurl ends the perform.
 */
#include "Keelhold/Transfer/TransferCallbacks.h"

#include "Keelhold/Transfer/TransferBuffers.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <type_traits>

namespace VL::Transfer::TransferImpl {

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* sinkPointer)
{
    const std::size_t bytes = size * count;
    auto* sink = static_cast<Sink*>(sinkPointer);
    if (sink == nullptr || sink->stream == nullptr) {
        return bytes;
    }
    // The subtraction cannot wrap, because written is capped at limit first. With limit 100 and 90
    // written, 10 more bytes pass, while 11 are refused whole.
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
    // Returning 0 tells libcurl that the body is complete. With size 100 and position 90, a
    // 64-byte buffer gets 10 bytes and the next call ends here.
    if (n == 0) {
        return 0;
    }
    if (upload->body == nullptr || !upload->body->readCompressed(upload->position, buffer, n)) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::HTTP,
               L"- The request body could not be read back at byte %llu; the exchange is abandoned.",
               static_cast<unsigned long long>(upload->position));
        return CURL_READFUNC_ABORT;
    }
    upload->position += n;
    return n;
}

// seekData is declared with std::int64_t, so it fits libcurl's callback type only while both types
// agree.
static_assert(std::is_same_v<curl_off_t, std::int64_t>, "libcurl's offset type");

int seekData(void* uploadPointer, std::int64_t offset, int origin)
{
    auto* upload = static_cast<Upload*>(uploadPointer);
    if (upload == nullptr || origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > upload->size) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    upload->position = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int progressCallback(void* stop, long long, long long, long long, long long)
{
    const auto* flag = static_cast<const std::atomic<bool>*>(stop);
    return flag != nullptr && flag->load() ? 1 : 0;
}

}  // namespace VL::Transfer::TransferImpl
