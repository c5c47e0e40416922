#pragma once
// The stream buffer of a request body: what is written is gzip-compressed on the way (fastest
// level, 32 KiB window, gzip wrapper without name or comment) and kept in SpooledBytes, so the
// uncompressed body never exists whole. finish() ends the gzip stream; the body is then read
// back as often as needed and takes no more writes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <streambuf>
#include <vector>

#include "Keelhold/Transfer/SpooledBytes.h"

namespace VL::Transfer::TransferImpl {

class GzipSpoolBuffer : public std::streambuf {
public:
    GzipSpoolBuffer();
    ~GzipSpoolBuffer() override;
    GzipSpoolBuffer(const GzipSpoolBuffer&) = delete;
    GzipSpoolBuffer& operator=(const GzipSpoolBuffer&) = delete;

    // Where the compressed bytes go once they pass the memory part; before the first write.
    void setSpoolFolder(std::filesystem::path folder) { _bytes.setFolder(std::move(folder)); }
    // Ends the gzip stream (once; later calls give the same answer). False when any byte
    // written so far is missing from the body: compression or spill failed.
    bool finish();
    // After finish(): the compressed bytes.
    std::uint64_t size() const { return _bytes.size(); }
    bool readAt(std::uint64_t offset, char* out, std::size_t count) { return _bytes.readAt(offset, out, count); }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;

private:
    struct Deflater;

    // Compresses `count` bytes (finishing the stream with `last`); false on any failure.
    bool compress(const char* data, std::size_t count, bool last);
    bool drainPutArea();
    // Room for `count` more bytes in the put area (made on first use); false once the body
    // takes no more writes.
    bool makeRoom(std::size_t count);

    SpooledBytes _bytes;
    std::unique_ptr<Deflater> _deflater;  // made by the first write, ended by finish()
    std::vector<char> _putArea;
    std::vector<unsigned char> _out;
    bool _finished = false;
    bool _failed = false;
};

}  // namespace VL::Transfer::TransferImpl
