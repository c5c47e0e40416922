#include "Platform/File/UniqueFd.h"

#include <unistd.h>

namespace VL::Platform {

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    const int fd = _fd;
    _fd = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    close();
    _fd = fd < 0 ? -1 : fd;
}

bool UniqueFd::close()
{
    if (_fd < 0) return true;
    // Linux frees the number even when close fails (EINTR included): retrying could close a
    // descriptor another thread has just been given.
    return ::close(release()) == 0;
}

}  // namespace VL::Platform
