/*
 * Gzip-compresses what is written to the stream and appends the result to _bytes. Small writes
 * gather in _putArea, larger ones skip it, and both end in compress(), which feeds a single zlib
 * stream through the scratch buffer _out. Whatever waits in the put area is drained before newer
 * bytes are compressed, which keeps the body in order. Once _failed or _finished is set,
 * compress() takes nothing more; finish() has to run before the stored bytes form a complete gzip
 * stream.
 */
#include "Keelhold/Transfer/GzipSpoolBuffer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace VL::Transfer::TransferImpl {

namespace {
constexpr int FastestLevel = 1;
constexpr int GzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int MemoryLevel = 8;
constexpr std::size_t ChunkBytes = 64 * 1024;
}  // namespace

// zlib's state points back at its z_stream, so the stream stays where it was made.
struct GzipSpoolBuffer::Deflater {
    z_stream stream{};
    bool ready = false;
    Deflater()
    {
        ready = deflateInit2(&stream, FastestLevel, Z_DEFLATED, GzipWindowBits, MemoryLevel, Z_DEFAULT_STRATEGY) ==
                Z_OK;
    }
    ~Deflater()
    {
        if (ready) deflateEnd(&stream);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

GzipSpoolBuffer::GzipSpoolBuffer() = default;

GzipSpoolBuffer::~GzipSpoolBuffer() = default;

bool GzipSpoolBuffer::compress(const char* data, std::size_t count, bool last)
{
    if (_failed || _finished) return false;
    if (!_deflater) {
        _deflater = std::make_unique<Deflater>();
        _out.resize(ChunkBytes);
    }
    if (!_deflater->ready) _failed = true;
    z_stream& z = _deflater->stream;
    while (!_failed) {
        // zlib counts input in a uInt, so larger input goes in pieces: with a 32-bit uInt,
        // 5,000,000,000 bytes go as 4,294,967,295 and then 705,032,705.
        const std::size_t piece = std::min<std::size_t>(count, std::numeric_limits<uInt>::max());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(piece);
        const bool ending = last && piece == count;
        int rc = Z_OK;
        // A full output buffer may mean that zlib holds more, so the call repeats until space is
        // left over, and when ending until Z_STREAM_END. A repeat may find nothing to do and
        // return Z_BUF_ERROR, which zlib does not treat as fatal; of its codes only Z_STREAM_ERROR
        // counts as failure here.
        do {
            z.next_out = _out.data();
            z.avail_out = static_cast<uInt>(_out.size());
            rc = deflate(&z, ending ? Z_FINISH : Z_NO_FLUSH);
            const std::size_t produced = _out.size() - z.avail_out;
            if (rc == Z_STREAM_ERROR || !_bytes.append(reinterpret_cast<const char*>(_out.data()), produced)) {
                _failed = true;
                return false;
            }
        } while (z.avail_out == 0 || (ending && rc != Z_STREAM_END));
        data += piece;
        count -= piece;
        if (count == 0) break;
    }
    return !_failed;
}

bool GzipSpoolBuffer::drainPutArea()
{
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    if (pending == 0) return !_failed;
    const bool ok = compress(pbase(), pending, false);
    setp(_putArea.data(), _putArea.data() + _putArea.size());
    return ok;
}

bool GzipSpoolBuffer::makeRoom(std::size_t count)
{
    if (_failed || _finished) return false;
    if (_putArea.empty()) {
        _putArea.resize(ChunkBytes);
        setp(_putArea.data(), _putArea.data() + _putArea.size());
    }
    // Draining is enough because callers ask for less than ChunkBytes, the size of the whole area.
    return count <= static_cast<std::size_t>(epptr() - pptr()) || drainPutArea();
}

GzipSpoolBuffer::int_type GzipSpoolBuffer::overflow(int_type c)
{
    if (!makeRoom(1)) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize GzipSpoolBuffer::xsputn(const char* data, std::streamsize count)
{
    if (count <= 0) return 0;
    const auto size = static_cast<std::size_t>(count);
    // Small pieces gather in the put area; large ones go to the compressor as they are.
    if (size < ChunkBytes) {
        if (!makeRoom(size)) return 0;
        std::copy(data, data + size, pptr());
        pbump(static_cast<int>(size));
        return count;
    }
    // Gathered bytes are older than `data`, so they must be compressed first.
    if (!makeRoom(0) || !drainPutArea() || !compress(data, size, false)) return 0;
    return count;
}

int GzipSpoolBuffer::sync()
{
    // Only what waits in the put area: a zlib flush would change the compressed bytes.
    return drainPutArea() ? 0 : -1;
}

bool GzipSpoolBuffer::finish()
{
    if (_finished) return !_failed;
    const bool drained = drainPutArea();
    // Done even when nothing was written: the call then makes the deflater, and an empty body
    // still becomes a valid gzip stream. _finished is set afterwards because compress() refuses
    // once it is true.
    const bool ended = drained && compress(nullptr, 0, true);
    _finished = true;
    _deflater.reset();
    _putArea = {};
    _out = {};
    setp(nullptr, nullptr);
    _failed = _failed || !ended;
    return !_failed;
}

}  // namespace VL::Transfer::TransferImpl
