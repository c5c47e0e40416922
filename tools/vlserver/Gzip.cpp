/*
 * Runs zlib over a whole buffer in memory, in both directions. The output string grows by one
 * fixed step per call and is then cut back to what zlib produced, so no size has to be known
 * beforehand.
 */
#include "Gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace VL::TestServer {

namespace {

constexpr int kGzipWindow = 15 + 16;  // largest window, gzip wrapper
constexpr std::size_t kStep = 64 * 1024;

}  // namespace

std::string gzipCompress(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const std::size_t used = out.size();
        out.resize(used + kStep);
        // Set again on every round, because resize may have moved the string's storage.
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(kStep);
        // All input is present from the start, hence Z_FINISH at once; Z_OK then means that the
        // output step was full and another round is needed.
        rc = deflate(&z, Z_FINISH);
        out.resize(used + kStep - z.avail_out);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            throw std::runtime_error("deflate failed");
        }
    }
    deflateEnd(&z);
    return out;
}

bool gzipDecompress(std::string_view data, std::string& out, std::size_t cap) {
    out.clear();
    std::size_t offset = 0;
    // Concatenated members make one body (what gzip -c a b > c gives).
    do {
        z_stream z{};
        if (inflateInit2(&z, kGzipWindow) != Z_OK) return false;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
        z.avail_in = static_cast<uInt>(data.size() - offset);
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            const std::size_t used = out.size();
            out.resize(used + kStep);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            z.avail_out = static_cast<uInt>(kStep);
            rc = inflate(&z, Z_NO_FLUSH);
            out.resize(used + kStep - z.avail_out);
            const bool stuck = rc == Z_BUF_ERROR && z.avail_in == 0;
            // Input that ends inside a member, or is empty, stops here instead of looping. The cap
            // is tested after each step, so `out` can exceed it by up to one step and holds
            // partial data on failure.
            if ((rc != Z_OK && rc != Z_STREAM_END) || stuck || out.size() > cap) {
                inflateEnd(&z);
                return false;
            }
        }
        // Members of 30 and 50 bytes: the first ends with 50 bytes unread, so the offset becomes
        // 80 - 50 = 30 and the second starts there.
        offset = data.size() - z.avail_in;
        inflateEnd(&z);
    } while (offset < data.size());
    return true;
}

}  // namespace VL::TestServer
