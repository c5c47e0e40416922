#include "Platform/File/SequentialRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace VL::Platform {

namespace {

// Large enough that the system call and the copy out of the page cache are small next to
// hashing the piece, small enough that the piece is still in the core's own cache when the
// digest reads it.
constexpr std::size_t PieceSize = 256u << 10;

// From this size on a second thread copies the next piece out of the page cache while the
// consumer takes the current one (the copy is about a tenth of hashing it); its pieces are
// larger, so handing one over costs little next to consuming it.
constexpr std::uint64_t ReadAheadFrom = 16u << 20;
constexpr std::size_t AheadPieceSize = 1u << 20;

// One piece buffer per thread, made on its first read and kept until the thread ends.
std::uint8_t* threadBuffer()
{
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer) buffer.reset(new (std::nothrow) std::uint8_t[PieceSize]);
    return buffer.get();
}

// A pread of `want` bytes at `offset`; the bytes read, or -1.
ssize_t readPiece(int fd, std::uint8_t* buffer, std::size_t want, std::uint64_t offset)
{
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::int64_t readInPieces(int fd, std::uint64_t size, const ByteConsumer& consume)
{
    std::uint8_t* buffer = threadBuffer();
    if (buffer == nullptr) return -2;
    std::uint64_t total = 0;
    while (total < size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PieceSize, size - total));
        const ssize_t n = readPiece(fd, buffer, want, total);
        if (n <= 0) return -4;
        if (!consume(buffer, static_cast<std::size_t>(n))) return -4;
        total += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(total);
}

// Two buffers: the reader fills one while the consumer takes the other. A piece of length -1
// ends the file early (failed or short read); the consumer's refusal stops the reader.
class ReadAhead {
public:
    ReadAhead(int fd, std::uint64_t size) : _fd(fd), _size(size) {}

    std::int64_t run(const ByteConsumer& consume)
    {
        for (auto& piece : _pieces) {
            piece.bytes.reset(new (std::nothrow) std::uint8_t[AheadPieceSize]);
            if (!piece.bytes) return -2;
        }
        std::thread reader([this] { read(); });
        std::uint64_t total = 0;
        bool ok = true;
        for (std::size_t next = 0; ok && total < _size; next ^= 1) {
            Piece& piece = _pieces[next];
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [&] { return piece.full; });
            const ssize_t length = piece.length;
            lock.unlock();
            ok = length > 0 && consume(piece.bytes.get(), static_cast<std::size_t>(length));
            if (ok) total += static_cast<std::uint64_t>(length);
            lock.lock();
            piece.full = false;
            _stop = !ok;
            _changed.notify_all();
        }
        reader.join();
        return ok ? static_cast<std::int64_t>(total) : -4;
    }

private:
    struct Piece {
        std::unique_ptr<std::uint8_t[]> bytes;
        ssize_t length = 0;
        bool full = false;
    };

    void read()
    {
        std::uint64_t offset = 0;
        for (std::size_t next = 0; offset < _size; next ^= 1) {
            Piece& piece = _pieces[next];
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _changed.wait(lock, [&] { return !piece.full || _stop; });
                if (_stop) return;
            }
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(AheadPieceSize, _size - offset));
            const ssize_t n = readPiece(_fd, piece.bytes.get(), want, offset);
            std::lock_guard<std::mutex> lock(_mutex);
            piece.length = n > 0 ? n : -1;
            piece.full = true;
            _changed.notify_all();
            if (n <= 0) return;
            offset += static_cast<std::uint64_t>(n);
        }
    }

    const int _fd;
    const std::uint64_t _size;
    Piece _pieces[2];
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _stop = false;
};

}  // namespace

std::int64_t readSequentially(int fd, std::uint64_t size, const ByteConsumer& consume)
{
    if (size == 0) return 0;
    // Read once from start to end: let the kernel read ahead generously.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (size >= ReadAheadFrom) return ReadAhead(fd, size).run(consume);
    return readInPieces(fd, size, consume);
}

}  // namespace VL::Platform
