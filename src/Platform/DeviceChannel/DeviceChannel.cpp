/*
 * Carries device-control requests over a Unix socket and keeps the descriptors that arrive with
 * event batches. In control(), exchange() sends a frame and receives the answer under
 * _requestMutex, and for an event fetch acceptBatch() enters the descriptors in _images. A later
 * reply with the same process id and echo takes the entry out and closes it. _images has a mutex
 * of its own, so lookups do not wait for a running request; where both are held, _requestMutex is
 * taken first.
 */
#include "Platform/DeviceChannel/DeviceChannel.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "Platform/DeviceChannel/ByteOrder.h"
#include "Platform/DeviceChannel/DeviceFrame.h"
#include "Platform/DeviceChannel/EventBatch.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Text/NoCase.h"

namespace VL::Platform {

namespace {

void closeAll(const std::vector<SharedHandlePtr>& handles) {
    for (const auto& handle : handles) handle->close();
}

}  // namespace

std::string DeviceChannel::socketPath() {
    return (Locations::runtimeDir() / "VlDriver.sock").string();
}

std::shared_ptr<DeviceChannel> DeviceChannel::open(const std::wstring& name,
                                                   std::uint32_t& status) {
    if (!Text::equalsNoCase(name, L"\\\\.\\VlDriver")) {
        status = DeviceStatus::FileNotFound;
        return nullptr;
    }
    const std::string path = socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array that must hold the terminating zero too, hence >= here and size()
    // + 1 in the copy.
    if (path.size() >= sizeof address.sun_path) {
        status = DeviceStatus::FileNotFound;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        status = DeviceStatus::GenFailure;
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        status = (error == EACCES || error == EPERM) ? DeviceStatus::AccessDenied
                                                     : DeviceStatus::FileNotFound;
        return nullptr;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
        ::close(fd);
        status = DeviceStatus::AccessDenied;
        return nullptr;
    }
    timeval timeout{AnswerTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    status = DeviceStatus::Success;
    return std::shared_ptr<DeviceChannel>(new DeviceChannel(fd));
}

DeviceChannel::DeviceChannel(int socket) : _socket(SharedHandle::adopt(socket)) {}

DeviceChannel::~DeviceChannel() { close(); }

bool DeviceChannel::isOpen() const { return _socket->isOpen(); }

void DeviceChannel::close() {
    _socket->close();
    releaseAllImages();
}

std::uint32_t DeviceChannel::control(std::uint32_t code, const void* input,
                                     std::uint32_t inputLength, void* output,
                                     std::uint32_t outputLength, std::uint32_t* bytesReturned,
                                     const std::vector<SharedHandlePtr>& pass) {
    // Cleared up front, so every failing return below leaves 0.
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if ((inputLength > 0 && input == nullptr) || (outputLength > 0 && output == nullptr) ||
        inputLength > MaxInput) {
        return DeviceStatus::InvalidParameter;
    }
    std::uint32_t status = DeviceStatus::Success;
    std::vector<std::uint8_t> answer;
    std::vector<SharedHandlePtr> received;
    std::vector<int> accepted;  // image descriptors this answer registered
    {
        std::lock_guard lock(_requestMutex);
        // `transport` tells whether the exchange took place, `status` what the driver answered;
        // `status` has a meaning only after a successful transport.
        const std::uint32_t transport =
            exchange(code, input, inputLength, pass, status, answer, received);
        if (transport != DeviceStatus::Success) {
            closeAll(received);
            // A broken connection carries no more verdicts, so the held images go too.
            // InvalidHandle does not drop them here: a bad handle in `pass` says nothing about the
            // connection.
            if (transport == DeviceStatus::GenFailure) releaseAllImages();
            return transport;
        }
        if (status == DeviceStatus::Success && code == GetEventsCode) {
            accepted = acceptBatch(answer, received);
        } else {
            // Only a delivered event batch hands descriptors over; a failed request carries
            // no output.
            closeAll(received);
            if (status != DeviceStatus::Success) answer.clear();
        }
    }

    // The verdict has gone out: the image descriptor of that request is no longer needed.
    if (code == ReplyCode && inputLength >= 16) {
        const auto* bytes = static_cast<const std::uint8_t*>(input);
        releaseImage(ByteOrder::readU64(bytes), ByteOrder::readU64(bytes + 8));
    } else if (code == EndSessionCode) {
        releaseAllImages();
    }

    if (status != DeviceStatus::Success) return status;
    if (answer.size() > outputLength) {
        // Only this batch is undeliverable: images of earlier requests still await verdicts.
        releaseImages(accepted);
        return DeviceStatus::InsufficientBuffer;
    }
    // With an empty answer `output` may be null, which memcpy must not be given.
    if (!answer.empty()) std::memcpy(output, answer.data(), answer.size());
    // For a batch of 200 bytes in a buffer of 131120, the last 130920 bytes are zeroed and
    // bytesReturned still says 200.
    if (code == GetEventsCode && outputLength > answer.size()) {
        std::memset(static_cast<std::uint8_t*>(output) + answer.size(), 0,
                    outputLength - answer.size());
    }
    if (bytesReturned != nullptr) *bytesReturned = static_cast<std::uint32_t>(answer.size());
    return DeviceStatus::Success;
}

std::uint32_t DeviceChannel::exchange(std::uint32_t code, const void* input,
                                      std::uint32_t inputLength,
                                      const std::vector<SharedHandlePtr>& pass,
                                      std::uint32_t& status, std::vector<std::uint8_t>& output,
                                      std::vector<SharedHandlePtr>& received) {
    // After a failed frame the position in the stream is unknown, so nothing more is sent. A
    // closed socket is let through to use(), so that the caller gets InvalidHandle rather than
    // GenFailure.
    if (_broken && _socket->isOpen()) return DeviceStatus::GenFailure;
    std::vector<int> fds;
    for (const auto& handle : pass) {
        const int value = handle ? handle->value() : -1;
        // Checked before anything is sent, so the stream stays in step and _broken stays unset.
        if (value < 0) return DeviceStatus::InvalidHandle;
        fds.push_back(value);
    }
    return _socket->use([&](int socket) -> std::uint32_t {
        if (DeviceFrame::send(socket, code, static_cast<const std::uint8_t*>(input), inputLength,
                              fds) != DeviceFrame::Result::Ok) {
            _broken = true;
            return DeviceStatus::GenFailure;
        }
        DeviceFrame::Frame frame;
        const DeviceFrame::Result result = DeviceFrame::receive(socket, frame, MaxOutput);
        // Taken over before the result is examined, so control() can close the descriptors of a
        // failed receive as well.
        received = std::move(frame.handles);
        if (result != DeviceFrame::Result::Ok && result != DeviceFrame::Result::Truncated) {
            _broken = true;
            return DeviceStatus::GenFailure;
        }
        if (result == DeviceFrame::Result::Truncated) {
            // The kernel dropped descriptors: nothing of the batch can be matched.
            closeAll(received);
            received.clear();
            if (code == GetEventsCode) {
                status = DeviceStatus::Success;
                output = EventBatch::lostEvents();
                return DeviceStatus::Success;
            }
        }
        // A truncated answer to a request other than the event fetch also gets here and keeps its
        // status and payload, without its descriptors.
        status = frame.word;
        output = std::move(frame.payload);
        return DeviceStatus::Success;
    });
}

std::vector<int> DeviceChannel::acceptBatch(std::vector<std::uint8_t>& batch,
                                            std::vector<SharedHandlePtr>& received) {
    std::vector<int> accepted;
    std::vector<std::size_t> executions;
    // Entries and handles are paired by position alone. With three entries and two handles nobody
    // can tell which one is missing, so the whole batch is given up.
    if (!EventBatch::findExecutions(batch.data(), batch.size(), executions) ||
        executions.size() != received.size()) {
        closeAll(received);
        batch = EventBatch::lostEvents();
        return accepted;
    }
    std::lock_guard lock(_imagesMutex);
    for (std::size_t i = 0; i < executions.size(); ++i) {
        std::uint8_t* entry = &batch[executions[i]];
        const int value = received[i]->value();
        // The number written into the entry is also the key in _images, so the field can be passed
        // to imageHandle() as it is.
        ByteOrder::write(entry + EventBatch::FileHandleOffset, static_cast<std::uint64_t>(value));
        // Process id and echo are stored because a reply names its image by that pair, not by
        // descriptor number.
        _images[value] = HeldImage{ByteOrder::readU64(entry + EventBatch::ProcessIdOffset),
                                   ByteOrder::readU64(entry + EventBatch::EchoOffset), received[i]};
        accepted.push_back(value);
    }
    return accepted;
}

SharedHandlePtr DeviceChannel::imageHandle(std::uint64_t value) const {
    // Without this check the cast would cut off the upper bits, and 0x100000005 would find the
    // image of descriptor 5.
    if (value > static_cast<std::uint64_t>(INT_MAX)) return nullptr;
    std::lock_guard lock(_imagesMutex);
    auto it = _images.find(static_cast<int>(value));
    // The map and the caller share one handle object, so a later release closes it for the caller
    // too.
    return it == _images.end() ? nullptr : it->second.handle;
}

std::size_t DeviceChannel::heldImageCount() const {
    std::lock_guard lock(_imagesMutex);
    return _images.size();
}

void DeviceChannel::releaseImage(std::uint64_t processId, std::uint64_t echo) {
    SharedHandlePtr handle;
    {
        std::lock_guard lock(_imagesMutex);
        for (auto it = _images.begin(); it != _images.end(); ++it) {
            if (it->second.processId == processId && it->second.echo == echo) {
                // The entry leaves the map before the descriptor is closed. The kernel may reuse
                // the number at once, and erasing afterwards could remove the entry of a newer
                // image. An unknown pair changes nothing.
                handle = std::move(it->second.handle);
                _images.erase(it);
                break;
            }
        }
    }
    if (handle) handle->close();
}

void DeviceChannel::releaseImages(const std::vector<int>& values) {
    std::vector<SharedHandlePtr> handles;
    {
        std::lock_guard lock(_imagesMutex);
        for (int value : values) {
            auto it = _images.find(value);
            // The image may have gone since it was registered, for instance through a close() on
            // another thread.
            if (it == _images.end()) continue;
            handles.push_back(std::move(it->second.handle));
            _images.erase(it);
        }
    }
    for (auto& handle : handles) handle->close();
}

void DeviceChannel::releaseAllImages() {
    std::map<int, HeldImage> images;
    {
        std::lock_guard lock(_imagesMutex);
        // The swap empties the map in one step, so two callers cannot both close the same entry,
        // and a second call finds nothing to do.
        images.swap(_images);
    }
    for (auto& [value, image] : images) image.handle->close();
}

}  // namespace VL::Platform
