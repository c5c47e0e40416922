/*
 * Guards one descriptor with a reader-writer lock: queries share it, while close() takes it
 * exclusively.
 */
#include "Platform/DeviceChannel/SharedHandle.h"

#include <unistd.h>

#include <mutex>

namespace VL::Platform {

std::shared_ptr<SharedHandle> SharedHandle::adopt(int fd) {
    if (fd < 0) return nullptr;
    return std::shared_ptr<SharedHandle>(new SharedHandle(fd));
}

SharedHandle::~SharedHandle() { close(); }

bool SharedHandle::isOpen() const {
    std::shared_lock lock(_mutex);
    return _fd >= 0;
}

int SharedHandle::value() const {
    std::shared_lock lock(_mutex);
    return _fd;
}

void SharedHandle::close() {
    std::unique_lock lock(_mutex);
    if (_fd >= 0) {
        ::close(_fd);
        // Makes a second close() do nothing, so the destructor cannot close a number that was
        // reused meanwhile.
        _fd = -1;
    }
}

}  // namespace VL::Platform
