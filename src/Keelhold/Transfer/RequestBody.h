#pragma once
// The body of an upload, written as a stream by the message writers and read back by the
// transfer. It is gzip-compressed as it is written and, past a small part kept in memory
// (1 MiB of compressed bytes), kept in an unnamed file, so its memory is bounded whatever
// its size. The transfer ends the gzip stream (finish) and sends the compressed bytes, as
// often as a redirect or a retry needs them, each time from the start.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>

#include "Keelhold/Transfer/GzipSpoolBuffer.h"

namespace VL::Transfer {

class RequestBody : public std::ostream {
public:
    RequestBody();
    RequestBody(RequestBody&& other) noexcept;
    RequestBody& operator=(RequestBody&&) = delete;
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    // The folder of the unnamed file, on disk (not a memory file system); before the first
    // write. Default: the system's temporary folder.
    void setSpoolFolder(std::filesystem::path folder) { _buffer->setSpoolFolder(std::move(folder)); }

    // Ends the gzip stream; false when a byte written so far is missing (a write failed: the
    // disk is full, the folder is gone). Later writes fail.
    bool finish() { return _buffer->finish(); }
    // After finish(): the compressed bytes.
    std::uint64_t compressedSize() const { return _buffer->size(); }
    bool readCompressed(std::uint64_t offset, char* out, std::size_t count)
    {
        return _buffer->readAt(offset, out, count);
    }

private:
    std::unique_ptr<TransferImpl::GzipSpoolBuffer> _buffer;
};

}  // namespace VL::Transfer
