#pragma once
// The buffers a Transfer hands to libcurl's callbacks.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>

#include "Keelhold/Transfer/RequestBody.h"

namespace VL::Transfer::TransferImpl {

// Where received bytes go, at most `limit` of them per hop.
struct Sink {
    std::ostream* stream = nullptr;
    std::size_t limit = 0;
    std::size_t written = 0;
    bool overflowed = false;
    void restart()
    {
        written = 0;
        overflowed = false;
    }
};

// The compressed request body and how much of it libcurl has taken.
struct Upload {
    RequestBody* body = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
};

}  // namespace VL::Transfer::TransferImpl
