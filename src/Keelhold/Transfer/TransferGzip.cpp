/*
 * Compresses a stream into gzip form in 64 KiB pieces, so the working buffers do not grow with the
 * body; a failed setup, compression or write gives false.
 */
#include "Keelhold/Transfer/Transfer.h"

#include <zlib.h>

#include <vector>

namespace VL::Transfer {

namespace {
constexpr int GzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int MemoryLevel = 8;
constexpr std::size_t ChunkBytes = 64 * 1024;

// Ends the zlib stream whatever way the compression leaves.
struct Deflater {
    z_stream stream{};
    bool ready = false;
    // Level 1 is zlib's fastest compression. The destructor calls deflateEnd only after a
    // successful init.
    Deflater() { ready = deflateInit2(&stream, 1, Z_DEFLATED, GzipWindowBits, MemoryLevel, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater()
    {
        if (ready) deflateEnd(&stream);
    }
};
}  // namespace

bool Transfer::compressBody(std::istream& source, std::ostream& target)
{
    Deflater deflater;
    if (!deflater.ready) {
        return false;
    }
    z_stream& z = deflater.stream;
    std::vector<char> in(ChunkBytes);
    std::vector<unsigned char> out(ChunkBytes);
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        source.read(in.data(), static_cast<std::streamsize>(in.size()));
        z.next_in = reinterpret_cast<unsigned char*>(in.data());
        z.avail_in = static_cast<uInt>(source.gcount());
        // A short read puts the source in a failed state, which marks the last piece. Exactly 128
        // KiB gives two full reads, then an empty third that finishes the stream.
        flush = source ? Z_NO_FLUSH : Z_FINISH;
        // A completely filled output buffer can mean that more is pending, so deflate runs again
        // until it leaves room.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) {
                return false;
            }
            target.write(reinterpret_cast<const char*>(out.data()),
                         static_cast<std::streamsize>(out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    // Drops the end-of-file and fail bits of the last read, so the caller can use the source
    // again.
    source.clear();
    return static_cast<bool>(target);
}

}  // namespace VL::Transfer
