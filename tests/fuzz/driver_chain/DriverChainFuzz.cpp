// Walks arbitrary bytes as an event chain, once in a buffer of exactly the input's size (so
// any read past it is caught) and once at the front of a full zero-filled event buffer; and
// the device transport's own walk for execution entries over the exact bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Keelhold/DriverAdapter/DriverEventChain.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Platform/DeviceChannel/EventBatch.h"

namespace P = VL::DriverAdapter;

namespace {

void walk(const std::uint8_t* bytes, std::size_t size) {
    P::DriverEventChain chain(bytes, size);
    P::DriverEventEntry entry;
    std::size_t count = 0;
    std::size_t previous = 0;
    while (chain.next(entry)) {
        const std::size_t offset = chain.currentOffset();
        // Every entry lies in the buffer and the walk only moves forward.
        if (offset + P::EVENT_ENTRY_HEADER_SIZE > size) std::abort();
        if (count > 0 && offset < previous + P::EVENT_ENTRY_HEADER_SIZE) std::abort();
        if (P::requestKind(entry.requestType) == P::REQUEST_EXECUTE && entry.deviceNameLength % 2 != 0) {
            std::abort();
        }
        previous = offset;
        if (++count > size / P::EVENT_ENTRY_HEADER_SIZE + 1) std::abort();
        (void)P::fetchesAgainAfter(entry.requestType);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > P::EVENT_BUFFER_SIZE) return 0;
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(exact.get(), data, size);
    walk(exact.get(), size);

    std::vector<std::size_t> executions;
    if (VL::Platform::EventBatch::findExecutions(exact.get(), size, executions)) {
        for (std::size_t offset : executions) {
            if (offset + P::EVENT_ENTRY_HEADER_SIZE > size) std::abort();
        }
    }

    std::vector<std::uint8_t> full(P::EVENT_BUFFER_SIZE, 0);
    if (size > 0) std::memcpy(full.data(), data, size);
    walk(full.data(), full.size());
    return 0;
}
