#pragma once
// The service's end of the driver device "\\.\VlDriver": a Unix stream socket
// $VL_RUNTIME_DIR/VlDriver.sock served by the driver stand-in. One device-control request is
// one frame (code, input); the answer one frame (status, output). The channel is the handle of
// the open device: requests from several threads are sent one at a time, and every request
// after close() fails with InvalidHandle.
//
// Kept from the device semantics:
//  - the session's event (an eventfd) goes to the driver with the session request;
//  - with each event fetch the driver passes one image descriptor per execution entry, in
//    entry order; the channel writes the received descriptor numbers into the entries'
//    fileHandle fields and keeps the descriptors as SharedHandle objects (imageHandle());
//  - the channel closes an image descriptor when the verdict for its request has been sent,
//    or when the session ends or the channel closes; nothing else closes it.
// A batch whose descriptors do not match its execution entries (or that cannot be walked) is
// handed to the caller as a single events-lost entry, so the caller reopens the session.
// Not kept: overlapped requests (every request is synchronous, as the service uses them), and
// a request that the driver leaves unanswered for 30 s breaks the device instead of waiting on.
// The driver's end must be root (SO_PEERCRED): a socket of anyone else is not the driver.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/DeviceChannel/DeviceStatus.h"
#include "Platform/DeviceChannel/SharedHandle.h"

namespace VL::Platform {

class DeviceChannel {
public:
    // The request codes the transport itself must recognise.
    static constexpr std::uint32_t GetEventsCode = 0x222000;
    static constexpr std::uint32_t ReplyCode = 0x222004;
    static constexpr std::uint32_t EndSessionCode = 0x22200C;

    // The largest answer: the event buffer.
    static constexpr std::size_t MaxOutput = 131120;
    static constexpr std::size_t MaxInput = 65536;
    // How long an answer may take before the device counts as broken.
    static constexpr int AnswerTimeoutMs = 30000;

    // Opens the device by its Windows name (compared without case). nullptr with `status`:
    // FileNotFound when the name is not the driver's or nobody serves it, AccessDenied when
    // the socket may not be used or its server is not root.
    static std::shared_ptr<DeviceChannel> open(const std::wstring& name, std::uint32_t& status);

    // The socket path that stands for the device.
    static std::string socketPath();

    ~DeviceChannel();
    DeviceChannel(const DeviceChannel&) = delete;
    DeviceChannel& operator=(const DeviceChannel&) = delete;

    // One request. `output` receives at most `outputLength` bytes (for the event fetch the rest
    // of the buffer is zero-filled); `bytesReturned` (may be null) the length the driver sent.
    // `pass` are handles sent along (the session event). Returns the driver's status, or
    // InvalidHandle after close, GenFailure when the connection broke, InsufficientBuffer
    // when the answer does not fit `output`.
    std::uint32_t control(std::uint32_t code, const void* input, std::uint32_t inputLength,
                          void* output, std::uint32_t outputLength, std::uint32_t* bytesReturned,
                          const std::vector<SharedHandlePtr>& pass = {});

    // The image handle received for an execution entry whose fileHandle field holds `value`;
    // nullptr when there is none (already answered, or not an image descriptor).
    SharedHandlePtr imageHandle(std::uint64_t value) const;
    // Number of image descriptors held (not yet answered).
    std::size_t heldImageCount() const;

    bool isOpen() const;
    void close();

    // Waits for the session event and watches the device as well: a driver that went away
    // (its end of the socket hung up) or a closed channel ends the wait at once, so a waiter
    // is never left waiting for a driver that no longer exists. timeoutMs < 0: no limit.
    enum class EventWait { Signalled, TimedOut, HungUp, EventClosed };
    EventWait waitForEvent(DeviceEvent& event, int timeoutMs);

private:
    explicit DeviceChannel(int socket);

    std::uint32_t exchange(std::uint32_t code, const void* input, std::uint32_t inputLength,
                           const std::vector<SharedHandlePtr>& pass, std::uint32_t& status,
                           std::vector<std::uint8_t>& output,
                           std::vector<SharedHandlePtr>& received);
    // Returns the descriptor numbers it registered.
    std::vector<int> acceptBatch(std::vector<std::uint8_t>& batch,
                                 std::vector<SharedHandlePtr>& received);
    void releaseImage(std::uint64_t processId, std::uint64_t echo);
    void releaseImages(const std::vector<int>& values);
    void releaseAllImages();

    mutable std::mutex _requestMutex;  // one exchange at a time on the socket
    SharedHandlePtr _socket;
    bool _broken = false;

    struct HeldImage {
        std::uint64_t processId;
        std::uint64_t echo;
        SharedHandlePtr handle;
    };
    mutable std::mutex _imagesMutex;
    std::map<int, HeldImage> _images;  // by descriptor number, unique while held
};

}  // namespace VL::Platform
