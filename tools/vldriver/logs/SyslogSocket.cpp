/*
 * Formats each text as one syslog line and sends it as a single datagram over a Unix socket that
 * is opened on the first send and kept for later ones. An error that a new connection may cure
 * drops the descriptor, so the loop's second pass reconnects. The caller is told nothing: a line
 * that cannot go out is lost.
 */
#include "SyslogSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace VlDriver {

namespace {

std::string socketPath() {
    const char* given = std::getenv("VL_SYSLOG_SOCKET");
    return given != nullptr && *given != '\0' ? given : "/dev/log";
}

}  // namespace

bool SyslogSocket::connect() {
    _fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!_fd.valid()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        _fd.reset();
        return false;
    }
    return true;
}

void SyslogSocket::send(int priority, const std::string& text) {
    // The form syslog(3) sends: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%b %e %T", &local);
    // LOG_DAEMON is 24 and LOG_WARNING is 4, so a warning starts with <28>.
    const std::string message = "<" + std::to_string(LOG_DAEMON | priority) + ">" + stamp + " vldriver[" +
                                std::to_string(::getpid()) + "]: " + text;
    // A log daemon that restarted left the old socket behind: one new connection, then give up.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!_fd.valid() && !connect()) return;
        if (::send(_fd.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
        // A full queue or an oversized message costs this line only: the connection still works
        // and is kept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE) return;
        _fd.reset();
    }
}

}  // namespace VlDriver
