#pragma once
// Reads a file once from its start up to a size the caller took, in large pieces, handing each
// piece to a consumer that takes the bytes in order (a digest). The piece buffer belongs to the
// calling thread and is kept for its next file, so hashing many files allocates nothing each
// time; the kernel is told the file is read once, in order. Never a mapping: a file that its
// owner truncates meanwhile only ends the read early, it cannot fault the process.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace VL::Platform {

using ByteConsumer = std::function<bool(const std::uint8_t* data, std::size_t size)>;

// The bytes read (== size), or
//   -2  no buffer could be had,
//   -4  a read failed, the file ended before `size`, or the consumer returned false.
// The consumer must not read another file this way: the pieces live in the thread's buffer.
std::int64_t readSequentially(int fd, std::uint64_t size, const ByteConsumer& consume);

}  // namespace VL::Platform
