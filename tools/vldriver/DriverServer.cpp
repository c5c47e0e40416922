/*
 * Runs the driver as one thread around poll: start opens the sockets, signal descriptor and exec
 * watch, then run waits on them and hands each ready descriptor to its handler. Device requests go
 * through serveDevice to the shared DriverState, script lines through processLines to
 * ScriptCommands, and kernel events through ExecWatch into that same state. After the handlers of
 * a round, run expires held starts and answers script waits, so neither needs a timer. start has
 * to succeed before run is called.
 */
#include "DriverServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "Platform/DeviceChannel/DeviceChannel.h"
#include "Platform/DeviceChannel/DeviceFrame.h"

namespace VlDriver {

namespace {

// A request larger than any record of the protocol is not served.
constexpr std::size_t MaxRequest = 65536;
// A client that stops inside a frame must not stall every other one for long.
constexpr int ClientTimeoutSeconds = 5;

// The socket's folder must be the caller's (root's) and writable by nobody else, or someone
// could put their own socket in its place.
bool checkFolder(const std::filesystem::path& folder, std::string& error) {
    // A new folder is narrowed to 0700 here, while an existing one is only checked and never
    // changed. The mask 022 picks the write bits of group and others: 0755 gives 0 and passes,
    // 0775 gives 020 and is refused.
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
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
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        error = folder.string() + " must be owned by root and writable by nobody else";
        return false;
    }
    return true;
}

// `uid` gets the peer's user, as far as it could be read.
bool peerIsRoot(int fd, uid_t& uid) {
    // Zero-filled, so a failed getsockopt leaves uid 0, which looks like root. That is why the
    // result also needs `known`.
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    uid = peer.uid;
    return known && peer.uid == 0;
}

std::string parentOf(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

}  // namespace

// The script commands are built from the state and the drive map, so both must stay declared
// before _script in the class.
DriverServer::DriverServer(DriverOptions options)
    : _options(std::move(options)),
      _drives(VL::Platform::DriveMap::load()),
      _state(_options.deadlineMs),
      _script(_state, _drives) {}

DriverServer::~DriverServer() {
    // Held starts are answered first, while _watch still has its fanotify group open to write the
    // answers to.
    _state.releaseAll();
    for (auto& [fd, handle] : _deviceClients) handle->close();
    if (_device >= 0) ::close(_device);
    if (_control >= 0) ::close(_control);
    if (_signals >= 0) ::close(_signals);
    for (auto& [fd, client] : _scriptClients) {
        // Descriptors 0 to 2 belong to the process and stay open. A control client reads and
        // writes through one descriptor, so a single close is enough.
        if (client.in > 2) ::close(client.in);
    }
    if (!_options.socketPath.empty()) ::unlink(_options.socketPath.c_str());
    if (!_options.controlPath.empty()) ::unlink(_options.controlPath.c_str());
}

bool DriverServer::listenOn(const std::string& path, int& fd, std::string& error) {
    if (!checkFolder(parentOf(path), error)) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, 107 characters
    // pass and 108 are refused.
    if (path.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket and is left in place. Only a leftover socket is removed, since bind fails on a name
    // that exists.
    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        ::unlink(path.c_str());
    }
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is narrowed before listen, because nobody can connect to a socket that is bound but
    // not yet listening. On failure the descriptor stays in the caller's member, and the
    // destructor closes it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool DriverServer::start(std::string& error) {
    if (::geteuid() != 0) {
        error = "vldriver must run as root";
        return false;
    }
    if (_options.socketPath.empty()) _options.socketPath = VL::Platform::DeviceChannel::socketPath();
    if (!listenOn(_options.socketPath, _device, error)) return false;
    if (!_options.controlPath.empty() && !listenOn(_options.controlPath, _control, error)) {
        return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Both signals must be blocked, or their default action would end the process before signalfd
    // could hand them to the loop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    _signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (!_watch.start(_options.watchFolders, error)) return false;
    if (_options.scriptOnStdin) _scriptClients[0] = ScriptClient{0, 1, {}, false, 0, {}};

    // Written last, so whoever reads this line can connect to the sockets at once.
    nlohmann::json ready = {{"ready", true},
                            {"socket", _options.socketPath},
                            {"pid", ::getpid()},
                            {"fanotify", _watch.active()}};
    const std::string line = ready.dump() + "\n";
    if (::write(1, line.data(), line.size()) < 0) return false;
    return true;
}

void DriverServer::acceptDevice() {
    const int fd = ::accept4(_device, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uid_t uid = 0;
    if (!peerIsRoot(fd, uid)) {
        std::cerr << "vldriver: refused a device connection from uid " << uid << "\n";
        _state.noteRefusedPeer();
        ::close(fd);
        return;
    }
    // Frames are received and sent with blocking calls inside the loop, so both directions need a
    // limit.
    timeval timeout{ClientTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    _deviceClients[fd] = VL::Platform::SharedHandle::adopt(fd);
}

void DriverServer::acceptControl() {
    const int fd = ::accept4(_control, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uid_t uid = 0;
    if (!peerIsRoot(fd, uid)) {
        ::close(fd);
        return;
    }
    // A script that stops reading its replies must not stall the driver.
    timeval timeout{ClientTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    _scriptClients[fd] = ScriptClient{fd, fd, {}, false, 0, {}};
}

// False makes run drop the connection. A truncated frame still goes to the state, so the client
// gets a status instead of a hang-up.
bool DriverServer::serveDevice(int fd) {
    VL::Platform::DeviceFrame::Frame frame;
    const auto result = VL::Platform::DeviceFrame::receive(fd, frame, MaxRequest);
    if (result != VL::Platform::DeviceFrame::Result::Ok &&
        result != VL::Platform::DeviceFrame::Result::Truncated) {
        return false;
    }
    Answer answer = _state.handle(fd, frame.word, frame.payload, frame.handles);
    // These are bare numbers that own nothing; `answer` keeps the handles open until send returns.
    std::vector<int> fds;
    for (const auto& handle : answer.handles) {
        if (handle && handle->isOpen()) fds.push_back(handle->value());
    }
    return VL::Platform::DeviceFrame::send(fd, answer.status, answer.payload.data(),
                                           answer.payload.size(),
                                           fds) == VL::Platform::DeviceFrame::Result::Ok;
}

void DriverServer::reply(ScriptClient& client, const nlohmann::json& reply) {
    const std::string line = reply.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        // A write may take only part of the line, so the rest is sent in further turns. Any error
        // but EINTR, a send timeout included, gives up the remaining text and leaves the client in
        // the map.
        const ssize_t n = ::write(client.out, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void DriverServer::processLines(ScriptClient& client) {
    std::size_t newline;
    // Commands run one at a time, and none runs while a wait is open, so replies keep the order of
    // the commands. With "a\nb\nc" in the buffer, a and b run and c stays until its newline
    // arrives.
    while (!client.waiting && !_quit && (newline = client.buffer.find('\n')) != std::string::npos) {
        const std::string line = client.buffer.substr(0, newline);
        client.buffer.erase(0, newline + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        ScriptOutcome outcome = _script.run(line);
        if (outcome.deferred) {
            client.waiting = true;
            client.waitCount = outcome.waitCount;
            client.waitUntil = outcome.waitUntil;
            // The wait may be satisfied already, so it is tried at once. If it is, finishWaits
            // clears `waiting` and calls processLines for the lines behind it; this loop then goes
            // on with whatever is left.
            finishWaits(false);
            continue;
        }
        reply(client, outcome.reply);
        if (outcome.quit) _quit = true;
    }
}

bool DriverServer::readScript(ScriptClient& client) {
    char buffer[65536];
    const ssize_t n = ::read(client.in, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    client.buffer.append(buffer, static_cast<std::size_t>(n));
    // The limit of 16 MiB counts everything not yet processed, including commands that pile up
    // while the client waits.
    if (client.buffer.size() > (16u << 20)) return false;  // no line is that long
    processLines(client);
    return true;
}

void DriverServer::finishWaits(bool force) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [fd, client] : _scriptClients) {
        if (!client.waiting) continue;
        // This counts all verdicts kept so far, not those since the wait began. For a count of 3
        // with 2 verdicts, the client is passed over until waitUntil and then gets the 2 with ok
        // false.
        const bool enough = _state.verdicts().size() >= client.waitCount;
        if (!enough && !force && now < client.waitUntil) continue;
        nlohmann::json answer = _state.verdictsJson();
        answer["ok"] = enough;
        // Cleared before processLines, which would otherwise stop at once and leave the buffered
        // commands unread.
        client.waiting = false;
        reply(client, answer);
        processLines(client);
    }
}

int DriverServer::run() {
    enum class Role { Device, DeviceClient, Control, Script, Fanotify, Process, Signal };
    while (!_quit) {
        // Built anew each round, because handlers add and remove clients and processes. The
        // listening sockets come before the clients, so accept runs before a client of this round
        // is closed and cannot be given its number.
        std::vector<pollfd> fds;
        std::vector<Role> roles;
        const auto add = [&](int fd, Role role) {
            fds.push_back(pollfd{fd, POLLIN, 0});
            roles.push_back(role);
        };
        add(_device, Role::Device);
        if (_signals >= 0) add(_signals, Role::Signal);
        if (_control >= 0) add(_control, Role::Control);
        for (const auto& [fd, handle] : _deviceClients) add(fd, Role::DeviceClient);
        for (const auto& [fd, client] : _scriptClients) add(client.in, Role::Script);
        if (_watch.active()) add(_watch.fd(), Role::Fanotify);
        for (int fd : _watch.processFds()) add(fd, Role::Process);

        auto now = std::chrono::steady_clock::now();
        // The wait lasts one second at most, less when a held start or a script wait is due
        // earlier.
        auto wake = now + std::chrono::seconds(1);
        if (auto deadline = _state.nextDeadline()) wake = std::min(wake, *deadline);
        for (const auto& [fd, client] : _scriptClients) {
            if (client.waiting) wake = std::min(wake, client.waitUntil);
        }
        // Rounded up, so a deadline is never woken for a moment too early and spun on.
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        // A deadline already past gives a negative timeout, which poll would take as waiting
        // without end, so it is raised to 0.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(timeout, 0)));
        if (ready < 0 && errno != EINTR) break;

        // After EINTR `ready` is -1 and no revents are looked at, but the deadlines below are
        // still served.
        for (std::size_t i = 0; i < fds.size() && ready > 0 && !_quit; ++i) {
            // A hang-up or error is reported without being asked for, so a client that left also
            // reaches its read and is dropped there.
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            switch (roles[i]) {
                case Role::Device:
                    acceptDevice();
                    break;
                case Role::Control:
                    acceptControl();
                    break;
                case Role::DeviceClient:
                    if (!serveDevice(fd)) {
                        // The state hears of it while the number still belongs to this connection;
                        // once closed, the number can go to a new client.
                        _state.clientGone(fd);
                        _deviceClients[fd]->close();
                        _deviceClients.erase(fd);
                    }
                    break;
                case Role::Script: {
                    auto it = _scriptClients.find(fd);
                    if (it == _scriptClients.end()) break;
                    if (!readScript(it->second)) {
                        // The end of standard input ends a scripted driver: its test is gone.
                        if (fd == 0) _quit = true;
                        else ::close(fd);
                        _scriptClients.erase(it);
                    }
                    break;
                }
                case Role::Fanotify:
                    _watch.onReadable(_state, _drives);
                    break;
                case Role::Process:
                    _watch.onProcessEnd(fd, _state);
                    break;
                case Role::Signal:
                    _quit = true;
                    break;
            }
        }
        // Comes after the handlers, so a verdict read in this round is taken before its start can
        // expire.
        _state.expire(std::chrono::steady_clock::now());
        finishWaits(false);
    }
    // Scripts still waiting get the verdicts there are. With _quit set, processLines starts no
    // further command.
    finishWaits(true);
    _state.releaseAll();
    return 0;
}

}  // namespace VlDriver
