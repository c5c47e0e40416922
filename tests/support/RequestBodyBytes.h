#pragma once
// The bytes a request body was given, read back as the server reads them: the body is ended,
// its compressed form read from the start and inflated. For tests and benches, which compare
// what a writer produced; the agent itself only sends the compressed form.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Keelhold/Transfer/RequestBody.h"

namespace VL::Test {

// Hands the inflated bytes to `consume` piece by piece; false when the body could not be
// ended or read, or is not exactly one whole gzip stream.
inline bool inflateRequestBody(VL::Transfer::RequestBody& body, const std::function<void(std::string_view)>& consume)
{
    if (!body.finish()) return false;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
    std::vector<char> in(64 * 1024);
    std::vector<char> out(256 * 1024);
    int rc = Z_OK;
    std::uint64_t offset = 0;
    const std::uint64_t size = body.compressedSize();
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0 && offset < size) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), size - offset));
            if (!body.readCompressed(offset, in.data(), piece)) break;
            offset += piece;
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(piece);
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        consume(std::string_view(out.data(), out.size() - z.avail_out));
    }
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && offset == size;
    inflateEnd(&z);
    return whole;
}

// The whole inflated body; empty when it is not whole gzip.
inline std::string inflatedRequestBody(VL::Transfer::RequestBody& body)
{
    std::string bytes;
    if (!inflateRequestBody(body, [&](std::string_view piece) { bytes.append(piece); })) return {};
    return bytes;
}

}  // namespace VL::Test
