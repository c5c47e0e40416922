#pragma once
// One event waiting to be fetched by the session, or a held execution waiting for its verdict.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Keelhold/DriverAdapter/DriverEventEntry.h"
#include "Platform/DeviceChannel/SharedHandle.h"
#include "bpf/FileStamp.h"

namespace VlDriver {

using SteadyTime = std::chrono::steady_clock::time_point;

// Answers a held start: `block` true blocks it; `anyOpener` (only with an allow the service
// gave) lets the driver cache the allow for every later opener. Called exactly once; the
// driver's own allows (deadline, no session, overflow) never pass `anyOpener`.
using Responder = std::function<void(bool block, bool anyOpener)>;

struct PendingEvent {
    VL::DriverAdapter::DriverEventEntry entry;
    // A type given by the script replaces the computed one (no end-of-events mark applied).
    std::optional<std::uint32_t> fixedType;
    // Execution entries: the image descriptor passed with the batch; closed with the event.
    VL::Platform::SharedHandlePtr image;
    // Execution entries that hold a real start.
    Responder responder;
    // An exec's file as it was when the service was handed it (the kernel gate's stamp).
    std::optional<FileStamp> handedStamp;
    // Told handedStamp too: the guard of a start whose file takes no lease.
    std::shared_ptr<std::optional<FileStamp>> handedTo;
    // Set when the start was held (fanotify) or when the entry was delivered (scripted).
    std::optional<SteadyTime> deadline;
    // When the driver queued it: a verdict tells how long its start waited.
    SteadyTime queuedAt{};
    // A held start's user (its effective uid when it was queued), for the queue's caps.
    std::uint32_t user = 0;
    // A raw batch from the script: sent as it stands, with its images.
    bool raw = false;
    std::vector<std::uint8_t> rawBytes;
    std::vector<VL::Platform::SharedHandlePtr> rawImages;

    // A process create or exit entry.
    static PendingEvent process(std::uint32_t type, std::uint64_t processId,
                                std::uint64_t parentProcessId) {
        PendingEvent event;
        event.entry.requestType = type;
        event.entry.processId = processId;
        event.entry.parentProcessId = parentProcessId;
        return event;
    }
    // An entry that carries only its argument: events lost (flag), buffer too small (size).
    static PendingEvent notice(std::uint32_t type, std::uint32_t argument) {
        PendingEvent event;
        event.entry.requestType = type;
        event.entry.argument = argument;
        return event;
    }
};

}  // namespace VlDriver
