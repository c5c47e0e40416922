/*
 * Owns one Unix stream socket from its creation on disk to its removal. open runs its checks from
 * the outside in (folder, path length, whatever already stands at the path) and only then binds,
 * and it fills the members last, so a failed open leaves the object as it was. accept relies on an
 * open that succeeded and keeps the pause state that paused and resumeAt report. The path and
 * inode stored by open let the destructor recognise its own socket file.
 */
#include "Listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "DriverLog.h"

namespace VlDriver {

namespace {

// The pauses run 50, 100, 200, 400, 800 and then 1000 ms, where they stay: doubling 800 gives
// 1600, which the upper bound cuts.
constexpr std::chrono::milliseconds FirstPause{50};
constexpr std::chrono::milliseconds LongestPause{1000};

// The socket's folder must be the caller's (root's) and writable by nobody else, or someone
// could put their own socket in its place.
bool checkFolder(const std::filesystem::path& folder, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        // chmod sets the mode exactly, whatever the umask was. It touches just a folder made here;
        // one that already existed is judged by the checks below and never changed.
        if (ec || ::chmod(folder.c_str(), 0700) != 0) {
            error = "cannot create " + folder.string();
            return false;
        }
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = folder.string() + " is not a folder";
        return false;
    }
    // 022 is the write bit of group and others: 0755 passes, while 0775 fails because 0775 & 022
    // leaves 020.
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        error = folder.string() + " must be owned by root and writable by nobody else";
        return false;
    }
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path as long as the array is already too
    // long: with Linux's 108 bytes, 107 characters fit.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Unknown is kept apart from Stale because open deletes the old socket file on Stale alone.
enum class Peer { Live, Stale, Unknown };

// Whether something accepts on the socket at `address`: a connection that is taken, or one
// that waits in a full backlog, both mean a live server.
Peer probe(const sockaddr_un& address, int& error) {
    // Non-blocking, so that a server with a full backlog gives EAGAIN at once instead of holding
    // up the start.
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) {
        error = errno;
        return Peer::Unknown;
    }
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return Peer::Live;
    }
    error = errno;
    if (error == EAGAIN || error == EINPROGRESS) return Peer::Live;
    // ECONNREFUSED means the file is there but nobody listens; ENOENT means it went away after the
    // caller's lstat.
    if (error == ECONNREFUSED || error == ENOENT) return Peer::Stale;
    return Peer::Unknown;
}

}  // namespace

std::string describeErrno(int error) {
    // strerrorname_np gives null for a number it does not know; the number itself then stands in
    // the brackets.
    const char* name = ::strerrorname_np(error);
    return std::string(std::strerror(error)) + " (" + (name ? name : std::to_string(error)) + ")";
}

Listener::~Listener() {
    // No valid descriptor means open never succeeded, so there is no file to remove.
    if (!_fd.valid()) return;
    // Only the socket this listener made: never one that replaced it.
    struct stat now {};
    if (::lstat(_path.c_str(), &now) == 0 && now.st_ino == _inode) ::unlink(_path.c_str());
}

bool Listener::open(const std::string& path, std::string& error) {
    if (!checkFolder(std::filesystem::path(path).parent_path(), error)) return false;
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        error = "socket path too long: " + path;
        return false;
    }
    struct stat old {};
    // lstat does not follow links, so a symbolic link at the path counts as "not a socket" and is
    // refused, even if it leads to one.
    if (::lstat(path.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        int why = 0;
        switch (probe(address, why)) {
            case Peer::Live:
                error = path + " is served by another running vldriver: stop it first";
                return false;
            case Peer::Unknown:
                error = "cannot tell whether " + path + " is in use: " + describeErrno(why);
                return false;
            case Peer::Stale:
                ::unlink(path.c_str());
                break;
        }
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot listen on " + path + ": " + describeErrno(errno);
        return false;
    }
    struct stat made {};
    // listen comes last: until then a connect is refused, so no client gets in before the mode is
    // 0600.
    if (::lstat(path.c_str(), &made) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        // The message is built before the unlink, which could overwrite errno.
        error = "cannot listen on " + path + ": " + describeErrno(errno);
        ::unlink(path.c_str());
        return false;
    }
    _fd = std::move(fd);
    _path = path;
    _inode = made.st_ino;
    return true;
}

Fd Listener::accept(SteadyTime now) {
    // accept4 sets both flags itself, since on Linux an accepted socket does not inherit them from
    // the listener.
    Fd client(::accept4(_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.valid()) {
        if (_pause.count() != 0) DriverLog::note("accepting on " + _path + " again");
        _pause = std::chrono::milliseconds(0);
        _pausedUntil.reset();
        return client;
    }
    // Saved at once, because the logging below may change errno.
    const int error = errno;
    // Nothing waiting, a signal, or a client that left before it was accepted: none is a lasting
    // failure, so the pause state stays untouched.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
        return client;
    }
    if (_pause.count() == 0) {
        DriverLog::warn("cannot accept on " + _path + ": " + describeErrno(error) +
                        "; pausing until descriptors are free");
        _pause = FirstPause;
    } else {
        _pause = std::min(_pause * 2, LongestPause);
    }
    // Counted from the caller's clock: failures at 0, 50 and 150 ms pause until 50, 150 and 350
    // ms.
    _pausedUntil = now + _pause;
    return client;
}

}  // namespace VlDriver
