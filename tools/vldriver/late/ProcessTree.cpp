#include "ProcessTree.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "Listener.h"

namespace VlDriver {

namespace {

// Past this many links, those of ended processes that no running one descends from go.
constexpr std::size_t PruneAbove = 65536;
constexpr int ReceiveBuffer = 4 << 20;

}  // namespace

bool ProcessTree::start(std::string& error) {
    Fd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "process connector: " + describeErrno(errno);
        return false;
    }
    // Fork storms must not overflow it: a lost fork only falls back to /proc.
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &ReceiveBuffer, sizeof ReceiveBuffer);
    // The listen request: a netlink header, a connector header, then the operation.
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<__u32>(::getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &op, sizeof op);
    if (::send(socket.get(), request, header->nlmsg_len, 0) != static_cast<ssize_t>(header->nlmsg_len)) {
        error = "process connector: " + describeErrno(errno);
        return false;
    }
    _taken = VL::Platform::WakeFd::make();
    if (!_taken.valid()) {
        error = "eventfd: " + describeErrno(errno);
        return false;
    }
    _socket = std::move(socket);
    return true;
}

void ProcessTree::drain() {
    std::lock_guard lock(_mutex);
    _taken.drain();
    drainLocked();
}

void ProcessTree::drainElsewhere() {
    std::lock_guard lock(_mutex);
    if (drainLocked()) _taken.signal();
}

bool ProcessTree::drainLocked() {
    if (!_socket.valid()) return false;
    bool took = false;
    // Each event is a datagram of its own: many come in one call, and a call that brings fewer
    // than it could take has emptied the socket, so a start's events cost one call, not two.
    constexpr unsigned Batch = 32;
    constexpr std::size_t MessageBytes = 512;  // a connector message is about 100 bytes
    alignas(nlmsghdr) char buffers[Batch][MessageBytes];
    iovec parts[Batch];
    mmsghdr messages[Batch];
    for (;;) {
        for (unsigned i = 0; i < Batch; ++i) {
            parts[i] = iovec{buffers[i], MessageBytes};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(_socket.get(), messages, Batch, MSG_DONTWAIT, nullptr);
        if (count < 0 && errno == ENOBUFS) continue;  // some were lost: /proc answers for them
        if (count <= 0) return took;
        took = true;
        for (int i = 0; i < count; ++i) take(buffers[i], static_cast<int>(messages[i].msg_len));
        if (static_cast<unsigned>(count) < Batch) return took;
    }
}

void ProcessTree::take(const char* datagram, int length) {
    int left = length;
    for (auto* header = reinterpret_cast<const nlmsghdr*>(datagram); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
        if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
        proc_event event;
        std::memcpy(&event, message->data, std::min<std::size_t>(sizeof event, message->len));
        if (event.what == proc_event::PROC_EVENT_FORK) {
            const auto& fork = event.event_data.fork;
            if (fork.child_pid != fork.child_tgid) continue;  // a thread
            _links[static_cast<std::uint32_t>(fork.child_tgid)] =
                Link{static_cast<std::uint32_t>(fork.parent_tgid), true, event.timestamp_ns};
            _forks.push_back(static_cast<std::uint32_t>(fork.child_tgid));
        } else if (event.what == proc_event::PROC_EVENT_EXEC) {
            // Reported after the exec, by the thread that is the process's leader now.
            const auto pid = static_cast<std::uint32_t>(event.event_data.exec.process_tgid);
            _execs.push_back(pid);
            if (_execAt.size() >= PruneAbove) _execAt.clear();
            _execAt[pid] = event.timestamp_ns;
        } else if (event.what == proc_event::PROC_EVENT_EXIT) {
            const auto& exit = event.event_data.exit;
            if (exit.process_pid == exit.process_tgid) {
                _exited.push_back(static_cast<std::uint32_t>(exit.process_tgid));
            }
        }
    }
}

std::vector<std::uint32_t> ProcessTree::execs() {
    std::lock_guard lock(_mutex);
    return std::exchange(_execs, {});
}

std::vector<std::uint32_t> ProcessTree::forks() {
    std::lock_guard lock(_mutex);
    return std::exchange(_forks, {});
}

std::vector<std::uint32_t> ProcessTree::settle() {
    std::lock_guard lock(_mutex);
    // An ended process keeps its link while others may descend from it; a new fork of its
    // pid replaces the link.
    for (std::uint32_t pid : _exited) {
        if (auto it = _links.find(pid); it != _links.end()) it->second.alive = false;
        _execAt.erase(pid);
    }
    if (_links.size() > PruneAbove) prune();
    return std::exchange(_exited, {});
}

void ProcessTree::prune() {
    std::unordered_set<std::uint32_t> keep;
    for (const auto& [pid, link] : _links) {
        if (!link.alive) continue;
        for (std::uint32_t at = pid; keep.insert(at).second;) {
            auto it = _links.find(at);
            if (it == _links.end()) break;
            at = it->second.parent;
        }
    }
    for (auto it = _links.begin(); it != _links.end();) {
        it = keep.count(it->first) != 0 ? std::next(it) : _links.erase(it);
    }
}

std::uint32_t ProcessTree::parentOf(std::uint32_t pid) const {
    std::lock_guard lock(_mutex);
    const auto it = _links.find(pid);
    return it == _links.end() ? 0 : it->second.parent;
}

std::optional<ProcessTree::Link> ProcessTree::linkOf(std::uint32_t pid) const {
    std::lock_guard lock(_mutex);
    const auto it = _links.find(pid);
    return it == _links.end() ? std::nullopt : std::optional<Link>(it->second);
}

std::uint64_t ProcessTree::execAtNs(std::uint32_t pid) const {
    std::lock_guard lock(_mutex);
    const auto it = _execAt.find(pid);
    return it == _execAt.end() ? 0 : it->second;
}

std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> ProcessTree::children() const {
    // Copied under the lock, indexed outside it: the loop's drain waits only for the copy.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    {
        std::lock_guard lock(_mutex);
        links.reserve(_links.size());
        for (const auto& [pid, link] : _links) links.emplace_back(link.parent, pid);
    }
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> index;
    for (const auto& [parent, pid] : links) index[parent].push_back(pid);
    return index;
}

}  // namespace VlDriver
