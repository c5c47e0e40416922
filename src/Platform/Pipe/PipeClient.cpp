/*
 * Connects a Unix seqpacket socket to the path of a named pipe and sorts the error codes into the
 * Connected values. The caller's connection is emptied first and filled only on success.
 */
#include "Platform/Pipe/PipeClient.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "Platform/Pipe/PipeServer.h"

namespace VL::Platform::Pipe {

Connected connect(const std::string& name, std::chrono::milliseconds wait, PipeConnection& out)
{
    out.close();
    if (!validName(name)) return Connected::Failed;
    const std::string path = pipePath(name).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminator, which is copied along with it.
    if (path.size() >= sizeof address.sun_path) return Connected::Failed;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return Connected::Failed;
    // A blocking connect waits for room in a full queue up to the send time-out.
    const long long ms = wait.count() < 0 ? 0 : std::max<long long>(wait.count(), 1);
    // A zero SO_SNDTIMEO means no limit, hence a wait of 0 was raised to 1 ms while a negative one
    // became 0. 1500 ms splits into 1 s and 500000 us.
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return Connected::Failed;
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        switch (errno) {
        case ENOENT: case ENOTDIR: return Connected::NotFound;
        case ECONNREFUSED: case EACCES: case EPERM: return Connected::Refused;
        case EAGAIN: case ETIMEDOUT: case EINPROGRESS: return Connected::Busy;
        default: return Connected::Failed;
        }
    }
    // The limit was meant for connecting alone; zero lifts it again.
    const timeval none{};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    out = PipeConnection(std::move(fd));
    return Connected::Ok;
}

}  // namespace VL::Platform::Pipe
