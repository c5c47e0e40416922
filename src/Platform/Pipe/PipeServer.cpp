#include "Platform/Pipe/PipeServer.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Accounts/Accounts.h"
#include "Platform/Locations/Locations.h"

namespace VL::Platform::Pipe {

namespace {

bool makeAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    const std::string text = path.string();
    address = {};
    address.sun_family = AF_UNIX;
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The pipe folder, made 0755 and owned by this process's user; an existing one must be a real
// folder of ours that nobody else can write, or a socket in it could be swapped under us.
bool preparePipeFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0) return false;
    return true;
}

// The group that may reach the socket: sudo, else wheel, else none (the file keeps ours).
std::optional<gid_t> administratorGroup()
{
    for (const wchar_t* name : {L"sudo", L"wheel"}) {
        if (auto gid = Accounts::gidOfName(name)) return gid;
    }
    return std::nullopt;
}

enum class Existing { None, Stale, Live, Foreign };

// What is at the socket path now: nothing, a socket nobody serves, a live server, or
// something that is not ours to remove (not a socket, a link).
Existing probe(const std::filesystem::path& path, const sockaddr_un& address)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Existing::None : Existing::Foreign;
    if (!S_ISSOCK(st.st_mode)) return Existing::Foreign;
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Existing::Foreign;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return Existing::Live;
    if (errno == ECONNREFUSED) return Existing::Stale;
    // A full queue (EAGAIN) is a live server too; anything else is left alone.
    return errno == EAGAIN ? Existing::Live : Existing::Foreign;
}

}  // namespace

bool validName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 64) return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::filesystem::path pipePath(const std::string& name)
{
    return Locations::runtimeDir() / "pipe" / name;
}

bool admits(const PeerIdentity& peer)
{
    if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
    return Accounts::isAdministrator(peer.uid, peer.groups);
}

PipeServer::PipeServer(const std::string& name, int backlog)
{
    if (!validName(name)) return;
    _path = pipePath(name);
    sockaddr_un address{};
    if (!makeAddress(_path, address) || !preparePipeFolder(_path.parent_path())) return;

    switch (probe(_path, address)) {
    case Existing::None: break;
    case Existing::Stale:
        if (::unlink(_path.c_str()) != 0 && errno != ENOENT) return;
        break;
    case Existing::Live: _status = Status::InUse; return;
    case Existing::Foreign: return;
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return;
    // bind takes the file mode from the socket (less the umask): nobody else can reach it in
    // the moment before the chmod below; and nobody can connect before listen anyway.
    ::fchmod(fd.get(), 0660);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Another server bound the name between the probe and here.
        if (errno == EADDRINUSE) _status = Status::InUse;
        return;
    }
    struct stat st{};
    if (::lstat(_path.c_str(), &st) != 0) return;
    _dev = st.st_dev;
    _ino = st.st_ino;
    _fd = std::move(fd);
    if (auto group = administratorGroup()) {
        // Without root this only works for a member of the group; the file then keeps ours.
        (void)::lchown(_path.c_str(), static_cast<uid_t>(-1), *group);
    }
    if (::chmod(_path.c_str(), 0660) != 0 || ::listen(_fd.get(), backlog) != 0) return;
    _status = Status::Listening;
}

PipeServer::~PipeServer()
{
    if (!_fd) return;
    struct stat st{};
    if (::lstat(_path.c_str(), &st) == 0 && st.st_dev == _dev && st.st_ino == _ino)
        ::unlink(_path.c_str());
}

PipeServer::Accepted PipeServer::accept(PipeConnection& client, std::chrono::milliseconds timeout)
{
    client.close();
    if (_status != Status::Listening) return Accepted::Failed;
    const bool unlimited = timeout.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + (unlimited ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        int waitMs = -1;
        if (!unlimited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            waitMs = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p{_fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0 && errno != EINTR) return Accepted::Failed;
        if (ready == 0) return Accepted::Timeout;
        if (ready < 0) continue;
        UniqueFd fd(::accept4(_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return Accepted::Failed;
        }
        PipeConnection connection(std::move(fd));
        const std::optional<PeerIdentity> peer = connection.peer();
        if (peer && admits(*peer)) {
            client = std::move(connection);
            return Accepted::Client;
        }
        // Refused: closed here, unread.
    }
}

}  // namespace VL::Platform::Pipe
