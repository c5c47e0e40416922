#pragma once
// The server end of a command pipe: a Unix SOCK_SEQPACKET socket at
// Locations::runtimeDir()/pipe/<name>.
//
// What is kept of a Windows named pipe with one instance: one name, one server, a second server
// under a live name fails, clients queue (the listen backlog) until the server takes them,
// and only LocalSystem and administrators get through. The security descriptor becomes two
// checks: the socket file is 0660 with the group sudo (or wheel; without either the server's
// own group), and every accepted peer is checked by its credentials (SO_PEERCRED,
// SO_PEERGROUPS): uid 0, the server's own uid, or an administrator (Accounts::isAdministrator)
// is served; anyone else is closed unread. What is not kept: there are no pipe instances (the
// socket serves any number of connections; the caller takes one at a time), no
// remote clients exist to reject, and a client that queued before the server was ready is
// served rather than dropped.
//
// The folder is made 0755 (root-owned when running as root); a folder or socket path that is
// a link, a folder owned by someone else or writable by others is refused. A socket left
// behind by a server that is gone (connect refused) is removed before bind; a live one is
// kept and creation fails with InUse.
#include <chrono>
#include <filesystem>
#include <string>

#include "Platform/File/UniqueFd.h"
#include "Platform/Pipe/PipeConnection.h"

namespace VL::Platform::Pipe {

// Locations::runtimeDir()/"pipe"/name. Names are one path part: not empty, no "/", no NUL,
// not "." or "..", short enough for a socket address (validName).
std::filesystem::path pipePath(const std::string& name);
bool validName(const std::string& name);

// Whether a peer with these credentials is served: uid 0, the process's own effective uid, or
// an administrator.
bool admits(const PeerIdentity& peer);

class PipeServer {
public:
    enum class Status { Listening, InUse, Failed };
    enum class Accepted { Client, Timeout, Failed };

    explicit PipeServer(const std::string& name, int backlog = 8);
    // Removes the socket file when it still is the one this server made.
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    Status status() const { return _status; }
    const std::filesystem::path& path() const { return _path; }

    // Waits up to `timeout` (negative: without limit) for a client that admits() lets in;
    // peers refused on the way are closed without reading.
    Accepted accept(PipeConnection& client, std::chrono::milliseconds timeout);

private:
    Status _status = Status::Failed;
    std::filesystem::path _path;
    UniqueFd _fd;
    dev_t _dev = 0;
    ino_t _ino = 0;
};

}  // namespace VL::Platform::Pipe
