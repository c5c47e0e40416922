#pragma once
// A client of a pipe socket in a child process that runs under another uid and groups: it
// connects, writes one message and waits (bounded) for one reply. Only system calls run
// after fork, so the test may have threads.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace VL::Test {

enum PeerOutcome {
    PeerGotReply = 0,
    PeerClosedUnanswered = 1,
    PeerConnectDenied = 2,
    PeerOtherError = 3,
    PeerNoReplyInTime = 4,
    PeerCredentialsFailed = 5,
};

// Started by the constructor; outcome() waits for the child (its own waits are bounded) and
// gives its exit code, a PeerOutcome, or -1 when it could not be run. A child not waited for
// is killed by its pid and reaped.
class PeerProcess {
public:
    PeerProcess(const std::string& socketPath, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                const std::string& message, int replyWaitMs = 5000)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        _pid = ::fork();
        if (_pid != 0) return;
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(PeerCredentialsFailed);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) ::_exit(PeerOtherError);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(errno == EACCES ? PeerConnectDenied : PeerOtherError);
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
            ::_exit(PeerClosedUnanswered);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, replyWaitMs) <= 0) ::_exit(PeerNoReplyInTime);
        char reply[64];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        ::_exit(n > 0 ? PeerGotReply : (n == 0 || errno == ECONNRESET) ? PeerClosedUnanswered : PeerOtherError);
    }
    ~PeerProcess()
    {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        outcome();
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int outcome()
    {
        if (_pid <= 0) return _outcome;
        int status = 0;
        while (::waitpid(_pid, &status, 0) < 0) {
            if (errno != EINTR) {
                _pid = -1;
                return _outcome;
            }
        }
        _pid = -1;
        _outcome = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return _outcome;
    }

private:
    pid_t _pid = -1;
    int _outcome = -1;
};

}  // namespace VL::Test
