#pragma once
// A reference-counted owner of one file descriptor, the stand-in for a kernel handle.
// Linux reuses a closed descriptor number at once, so the number alone must never be kept
// as a handle: holders keep this object, and every use goes through use(), which fails with
// InvalidHandle once the handle was closed. close() waits for uses in progress, so the
// descriptor is never closed under a reader.
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "Platform/DeviceChannel/DeviceStatus.h"

namespace VL::Platform {

class SharedHandle {
public:
    // Takes ownership of `fd`; nullptr when fd is negative.
    static std::shared_ptr<SharedHandle> adopt(int fd);

    ~SharedHandle();
    SharedHandle(const SharedHandle&) = delete;
    SharedHandle& operator=(const SharedHandle&) = delete;

    bool isOpen() const;
    // The descriptor number while open, -1 after close. For record fields and logs only.
    int value() const;
    // Idempotent.
    void close();

    // Runs f(fd) -> uint32_t status while the descriptor stays open; InvalidHandle if closed.
    template <class F>
    std::uint32_t use(F&& f) const {
        std::shared_lock lock(_mutex);
        if (_fd < 0) return DeviceStatus::InvalidHandle;
        return f(_fd);
    }

private:
    explicit SharedHandle(int fd) : _fd(fd) {}

    mutable std::shared_mutex _mutex;
    int _fd;
};

using SharedHandlePtr = std::shared_ptr<SharedHandle>;

}  // namespace VL::Platform
