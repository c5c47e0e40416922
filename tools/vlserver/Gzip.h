#pragma once
// gzip bodies both ways, with zlib.
#include <cstddef>
#include <string>
#include <string_view>

namespace VL::TestServer {

// `data` as one gzip member.
std::string gzipCompress(std::string_view data);

// The inflated bytes of `data` (one or more gzip members) in `out`; false when `data` is not
// whole gzip or inflates past `cap` bytes.
bool gzipDecompress(std::string_view data, std::string& out, std::size_t cap);

}  // namespace VL::TestServer
