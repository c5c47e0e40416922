/*
 * Sorts request types by splitting the end-of-events bit from the kind. isPairedKind names the
 * kinds that may carry the bit, and the other functions build on it, so 3 is handled as the
 * execution kind 2, while 129 stays unknown because 128 is not paired.
 */
#include "Keelhold/DriverAdapter/DriverProtocol.h"

namespace VL::DriverAdapter {

namespace {

bool isPairedKind(std::uint32_t kind) {
    switch (kind) {
        case REQUEST_EXECUTE:
        case REQUEST_PROCESS_EXIT:
        case REQUEST_PROCESS_CREATE:
        case REQUEST_FILE_OPEN:
        case REQUEST_RENAME_SOURCE:
        case REQUEST_RENAME_TARGET:
        case REQUEST_NOOP:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool isKnownRequestType(std::uint32_t requestType) {
    if (requestType == REQUEST_NONE || requestType == REQUEST_EVENTS_LOST ||
        requestType == REQUEST_BUFFER_TOO_SMALL) {
        return true;
    }
    return isPairedKind(requestType & ~1u);
}

std::uint32_t requestKind(std::uint32_t requestType) {
    if (isPairedKind(requestType & ~1u)) return requestType & ~1u;
    return requestType;
}

bool fetchesAgainAfter(std::uint32_t requestType) {
    if (requestType == REQUEST_EVENTS_LOST) return false;
    if (requestType == REQUEST_BUFFER_TOO_SMALL) return true;
    // Unknown types must leave before the bit test: 129 is odd and would otherwise pass for an end
    // mark and stop the fetching.
    if (!isKnownRequestType(requestType)) return true;
    return (requestType & 1u) == 0;
}

bool carriesPath(std::uint32_t requestType) {
    switch (requestKind(requestType)) {
        case REQUEST_EXECUTE:
        case REQUEST_FILE_OPEN:
        case REQUEST_RENAME_SOURCE:
        case REQUEST_RENAME_TARGET:
            return true;
        default:
            return false;
    }
}

}  // namespace VL::DriverAdapter
