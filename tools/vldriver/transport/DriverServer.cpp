/*
 * Runs the driver on one thread around a single poll call: start() opens the sockets and watches,
 * and run() then builds the poll list anew each round, serves what is ready and settles the
 * deadlines. Requests from device clients go to _state, script lines to _script, and kernel events
 * to _watch and _files; callbacks set in the constructor carry news from _state on to the watch
 * and the kernel gate. Clients are kept in maps and looked up again by key when their slot comes
 * up. start() has to succeed before run() is called.
 */
#include "DriverServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "DriverLog.h"
#include "Platform/DeviceChannel/ByteOrder.h"
#include "Platform/DeviceChannel/DeviceChannel.h"

namespace VlDriver {

namespace {

// A request larger than any record of the protocol is not served.
constexpr std::size_t MaxRequest = 65536;
// Past this much unsent output a script client's input is not read: its replies must go first.
constexpr std::size_t MaxScriptBacklog = 64 * 1024;

// `uid` and `pid` get the peer's user and process, as far as they could be read.
bool peerIsRoot(int fd, uid_t& uid, pid_t& pid) {
    // The struct starts zeroed, so a failed getsockopt would leave uid 0, which is root's number;
    // the result therefore counts only together with `known`.
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    uid = peer.uid;
    pid = peer.pid;
    return known && peer.uid == 0;
}

}  // namespace

// The callbacks keep the parts apart: _state knows nothing of the watch or the kernel gate and
// just calls what was set here. They capture `this`, so the server has to stay at its address
// while they can be called.
DriverServer::DriverServer(DriverOptions options)
    : _options(std::move(options)),
      _drives(VL::Platform::DriveMap::load()),
      _gate(_options.allowAll),
      _state(_options.deadlineMs, _gate),
      _script(_state, _drives),
      _watch(_gate, _options.watchFolders, _options.namespacesPerUser),
      _files(_tree, _options.watchFolders) {
    _state.onForgetVerdicts([this] { _watch.forgetVerdicts(); });
    _watch.useTree(_tree);
    _state.onUnhashedAnswers([this](const auto& answers) { _kernelGate.tellAnswers(answers); });
    // byService is true when a reply let the start run, and false when the start was answered at
    // its deadline without one.
    _state.onExecAnswered([this](const FileStamp& stamp, bool byService) {
        byService ? _kernelGate.execAllowed(stamp) : _kernelGate.execAnsweredAlone(stamp);
    });
    _state.onSessionEnded([this] { _kernelGate.forgetStamps(); });
    _gate.onAgentProcesses([this](const std::set<std::uint32_t>& pids) { _kernelGate.setAgentProcesses(pids); });
    _script.setHoldState([this] {
        auto state = _watch.stateJson();
        state["kernelGate"] = _kernelGate.stateJson();
        return state;
    });
}

// Held starts are answered first, while the parts that their responders and the callbacks reach
// still exist.
DriverServer::~DriverServer() {
    _state.releaseAll();
    _deviceClients.clear();
    _scriptClients.clear();
}

// The order matters: the sockets come first, then the process tree, the kernel gate and the marks,
// and the ready line last, so whoever reads that line finds everything set up. A missing process
// tree or missing file events lead to a warning and less coverage; a socket or watch that cannot
// be set up ends the start with `error`.
bool DriverServer::start(std::string& error) {
    if (::geteuid() != 0) {
        error = "vldriver must run as root";
        return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (!_signals.install()) {
        error = "cannot set up the signal handlers: " + describeErrno(errno);
        return false;
    }
    if (_options.socketPath.empty()) _options.socketPath = VL::Platform::DeviceChannel::socketPath();
    if (!_device.open(_options.socketPath, error)) return false;
    if (!_options.controlPath.empty() && !_control.open(_options.controlPath, error)) return false;
    std::string treeError;
    if (!_options.holdNothing && !_tree.start(treeError)) {
        DriverLog::warn(treeError + ": ends are watched on pidfds, starts the marks miss are not judged, and "
                        "children that end early are missed by file reports");
        // Without the tree no exit events arrive, so the watch has to learn of ends from pidfds,
        // which run() polls as Role::Process.
        _watch.followWithPidfds(true);
    }
    // Before the marks, which it is told of; it holds nothing where the driver holds nothing.
    if (!_options.holdNothing && !_options.allowAll) _kernelGate.start(_options.watchFolders.empty());
    if (!_options.holdNothing && !_watch.start(error)) return false;
    std::string filesSkipped;
    if (!_options.allowAll && !_options.holdNothing) _files.start(filesSkipped);
    if (!filesSkipped.empty()) DriverLog::warn("no " + filesSkipped);
    // Standard input becomes the client with key 0, reading from 0 and writing to 1. Its socket is
    // invalid, and that is how dropStalled() tells it from a control connection.
    if (_options.scriptOnStdin) _scriptClients.try_emplace(0, 0, 1, Fd(), false);
    _nextSweep = std::chrono::steady_clock::now() + SweepEvery;

    const nlohmann::json watch = _watch.stateJson();
    nlohmann::json ready = {{"ready", true},
                            {"socket", _options.socketPath},
                            {"pid", ::getpid()},
                            {"fanotify", _watch.active()},
                            {"machineWide", _options.watchFolders.empty()},
                            {"marked", watch["marked"]},
                            {"refused", watch["refused"]},
                            {"processConnector", _tree.active()},
                            {"fileEvents", _files.active()},
                            {"renameEvents", _files.renames()}};
    // The key is there only when something was skipped, so a reader can take its absence as full
    // file events.
    if (!filesSkipped.empty()) ready["fileEventsSkipped"] = filesSkipped;
    const std::string line = ready.dump() + "\n";
    // Written directly and not through an outbox, since the poll loop that would send the rest is
    // not running yet.
    if (::write(1, line.data(), line.size()) < 0) return false;
    return true;
}

void DriverServer::acceptDevice(SteadyTime now) {
    Fd fd = _device.accept(now);
    if (!fd.valid()) return;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!peerIsRoot(fd.get(), uid, pid)) {
        DriverLog::warn("refused a device connection from uid " + std::to_string(uid));
        _state.noteRefusedPeer();
        return;
    }
    // Ids count up and are not reused, unlike descriptors, so an id remembered in _state cannot
    // come to mean a later connection.
    const std::uint64_t id = _nextClientId++;
    _deviceClients.emplace(id, std::make_unique<DeviceClient>(id, std::move(fd), static_cast<std::uint32_t>(pid)));
}

void DriverServer::acceptControl(SteadyTime now) {
    Fd fd = _control.accept(now);
    if (!fd.valid()) return;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!peerIsRoot(fd.get(), uid, pid)) return;
    // The number is read before the descriptor is moved into the client; it serves as the key, the
    // input and the output at once.
    const int number = fd.get();
    _scriptClients.try_emplace(number, number, number, std::move(fd), true);
}

// Works off requests for as long as each answer leaves in full. An answer that stays partly in the
// outbox ends the loop, and run() then polls the client for POLLOUT instead of input.
bool DriverServer::serveDevice(DeviceClient& client) {
    // One request at a time: the next is read once the answer went out.
    while (client.out().empty()) {
        const auto read = client.read(MaxRequest);
        if (read == DeviceClient::Read::Closed) return false;
        if (read == DeviceClient::Read::Pending) break;
        auto frame = client.takeFrame();
        Answer answer = _state.handle(client.id(), client.peer(), frame.word, frame.payload, frame.handles);
        // The request may have switched file reports on or off, so the file watch is brought in
        // line before the answer tells the client that it is done.
        _files.sync(_state.reportsAny(), _watch.mounts());
        // The answer is a status word, a length word and the payload: with 24 bytes of payload it
        // has 32 bytes, and the second word says 24.
        std::vector<std::uint8_t> bytes(8 + answer.payload.size());
        VL::Platform::ByteOrder::write(bytes.data(), answer.status);
        VL::Platform::ByteOrder::write(bytes.data() + 4, static_cast<std::uint32_t>(answer.payload.size()));
        std::copy(answer.payload.begin(), answer.payload.end(), bytes.begin() + 8);
        client.out().push(std::move(bytes), answer.handles);
        if (!client.out().flush(client.fd())) return false;
    }
    return true;
}

// A null `why` drops the client without a log line. The state hears of it first, since the session
// may end with its client and release held starts; the file watch is synced last, against what is
// still reported.
void DriverServer::dropDevice(std::uint64_t id, const char* why) {
    if (why != nullptr) DriverLog::warn(std::string("dropped a device client: ") + why);
    _state.clientGone(id);
    _deviceClients.erase(id);
    _files.sync(_state.reportsAny(), _watch.mounts());
}

// What the flush cannot send stays in the outbox, and run() polls for POLLOUT until it is gone.
void DriverServer::reply(ScriptClient& client, const nlohmann::json& reply) {
    client.outbox.push(reply.dump() + "\n");
    client.outbox.flush(client.out);
}

// Runs the whole lines in the buffer and leaves an unfinished one for the next read. While a wait
// is open the lines behind it stay unread in the buffer, so replies keep the order of their
// commands.
void DriverServer::processLines(ScriptClient& client) {
    std::size_t newline;
    while (!client.waiting && !_quit && (newline = client.buffer.find('\n')) != std::string::npos) {
        const std::string line = client.buffer.substr(0, newline);
        client.buffer.erase(0, newline + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        ScriptOutcome outcome = _script.run(line);
        if (outcome.deferred) {
            client.waiting = true;
            client.waitCount = outcome.waitCount;
            client.waitUntil = outcome.waitUntil;
            // The wait may be met already, and then it is answered at once. That call can enter
            // processLines() again for this same client, which works because the line was cut from
            // the buffer beforehand; the loop condition then looks at the new state.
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
    // Neither an interrupted nor an empty read means the end; a result of 0 does, and so does any
    // other error.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    client.buffer.append(buffer, static_cast<std::size_t>(n));
    // The limit of 16 MiB covers all text not yet run, including whole lines queued behind an open
    // wait.
    if (client.buffer.size() > (16u << 20)) return false;  // no line is that long
    processLines(client);
    return true;
}

// Answers the waits that have their number of verdicts or have run out of time. With waitCount 3
// and two verdicts so far, the client goes on waiting until waitUntil and then gets ok false with
// the verdicts there are. `force` ends every open wait in the same way without looking at the
// time.
void DriverServer::finishWaits(bool force) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [fd, client] : _scriptClients) {
        if (!client.waiting) continue;
        const bool enough = _state.verdictCount() >= client.waitCount;
        if (!enough && !force && now < client.waitUntil) continue;
        nlohmann::json answer = _state.verdictsJson();
        answer["ok"] = enough;
        client.waiting = false;
        reply(client, answer);
        // The lines held back by the wait run now. Neither this call nor a nested finishWaits()
        // removes a client from the map, so the loop's iterator stays valid.
        processLines(client);
    }
}

// The ids are collected first because dropDevice() erases from the very map the first loop walks.
void DriverServer::dropStalled(SteadyTime now) {
    std::vector<std::pair<std::uint64_t, const char*>> dropped;
    for (const auto& [id, client] : _deviceClients) {
        if (const auto deadline = client->frameDeadline(); deadline && *deadline <= now) {
            dropped.emplace_back(id, "its request was not whole within 5 s");
        } else if (client->out().stalled(now, StallLimit)) {
            dropped.emplace_back(id, "it did not read its answer for 5 s");
        }
    }
    for (const auto& [id, why] : dropped) dropDevice(id, why);
    for (auto it = _scriptClients.begin(); it != _scriptClients.end();) {
        // Standard input has no valid socket and is left out, so a script whose output is read
        // slowly keeps its driver.
        if (it->second.socket.valid() && it->second.outbox.stalled(now, StallLimit)) {
            DriverLog::warn("dropped a control client that did not read its replies for 5 s");
            it = _scriptClients.erase(it);
        } else {
            ++it;
        }
    }
}

void DriverServer::onProcessEvents() {
    // Forks first, then the file events, then the exits: a child that ended after writing is
    // still known as the reporting process's child.
    _tree.drain();
    for (std::uint32_t pid : _tree.forks()) _watch.onFork(pid);
    for (std::uint32_t pid : _tree.execs()) _watch.onExec(pid, _state);
    _files.onReadable(_state, _drives);
    for (std::uint32_t pid : _tree.settle()) {
        _state.forgetReportedProcess(pid);
        _watch.onExit(pid, _state);
    }
}

// Finds the earliest moment at which something falls due without any descriptor becoming ready. It
// is at most one second ahead: a start whose deadline is 300 ms away gives 300 ms, one 5 s away
// gives 1 s.
SteadyTime DriverServer::nextWake(SteadyTime now) const {
    auto wake = std::min(now + std::chrono::seconds(1), _nextSweep);
    if (auto deadline = _state.nextDeadline()) wake = std::min(wake, *deadline);
    if (auto deadline = _watch.nextDeadline()) wake = std::min(wake, *deadline);
    for (const auto& [fd, client] : _scriptClients) {
        if (client.waiting) wake = std::min(wake, client.waitUntil);
        if (!client.outbox.empty()) wake = std::min(wake, client.outbox.lastProgress() + StallLimit);
    }
    for (const auto& [id, client] : _deviceClients) {
        if (auto deadline = client->frameDeadline()) wake = std::min(wake, *deadline);
        if (!client->out().empty()) wake = std::min(wake, client->out().lastProgress() + StallLimit);
    }
    for (const Listener* listener : {&_device, &_control}) {
        // The resume time counts only while the pause lasts; one that has passed would make every
        // poll return at once.
        if (auto resume = listener->resumeAt(); resume && listener->paused(now)) {
            wake = std::min(wake, *resume);
        }
    }
    return wake;
}

// Each round builds the list, sleeps until an event or nextWake(), serves the ready slots and then
// handles whatever is due. fds and slots are filled together by `add`, so slots[i] tells what
// fds[i] belongs to.
int DriverServer::run() {
    enum class Role { Device, DeviceClient, Control, ScriptIn, ScriptOut, Held, Mounts, Namespace, Tree, Files, Process, Signal };
    struct Slot {
        Role role;
        std::uint64_t key;
    };
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    while (!_quit && !SignalPipe::raised()) {
        fds.clear();
        slots.clear();
        const auto add = [&](int fd, short events, Role role, std::uint64_t key = 0) {
            fds.push_back(pollfd{fd, events, 0});
            slots.push_back(Slot{role, key});
        };
        auto now = std::chrono::steady_clock::now();
        add(_signals.fd(), POLLIN, Role::Signal);
        if (!_device.paused(now)) add(_device.fd(), POLLIN, Role::Device);
        if (_control.fd() >= 0 && !_control.paused(now)) add(_control.fd(), POLLIN, Role::Control);
        for (const auto& [id, client] : _deviceClients) {
            // Either input or output, not both: poll would return at once, again and again, for
            // input that serveDevice() leaves unread while an answer waits.
            add(client->fd(), client->out().empty() ? POLLIN : POLLOUT, Role::DeviceClient, id);
        }
        for (const auto& [fd, client] : _scriptClients) {
            if (client.outbox.size() <= MaxScriptBacklog) add(client.in, POLLIN, Role::ScriptIn, fd);
            if (!client.outbox.empty()) add(client.out, POLLOUT, Role::ScriptOut, fd);
        }
        for (int fd : _watch.fds()) add(fd, POLLIN, Role::Held);
        // The kernel reports a changed mount table as POLLPRI; polled for POLLIN such a file would
        // be ready all the time.
        if (_watch.mountsFd() >= 0) add(_watch.mountsFd(), POLLPRI, Role::Mounts);
        for (int fd : _watch.namespaceTableFds()) add(fd, POLLPRI, Role::Namespace, static_cast<std::uint64_t>(fd));
        if (_tree.active()) {
            add(_tree.fd(), POLLIN, Role::Tree);
            add(_tree.takenFd(), POLLIN, Role::Tree);
        }
        for (int fd : _files.fds()) add(fd, POLLIN, Role::Files);
        for (int fd : _watch.processFds()) add(fd, POLLIN, Role::Process, static_cast<std::uint64_t>(fd));

        // Once a round, just before sleeping, so several events queued in one round set the
        // service's event a single time.
        _state.signalQueued();
        // Rounded up, so a deadline is never woken for a moment too early and spun on.
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(nextWake(now) - now).count();
        // A deadline already past gives a negative timeout, which poll would take as no limit at
        // all, so it is raised to 0.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(timeout, 0)));
        // After EINTR the round goes on with ready at -1: no slot is served, but the deadlines
        // below are still checked.
        if (ready < 0 && errno != EINTR) break;
        now = std::chrono::steady_clock::now();

        for (std::size_t i = 0; i < fds.size() && ready > 0 && !_quit; ++i) {
            if (fds[i].revents == 0) continue;
            const std::uint64_t key = slots[i].key;
            switch (slots[i].role) {
                case Role::Signal:
                    _signals.drain();
                    _quit = true;
                    break;
                case Role::Device:
                    acceptDevice(now);
                    break;
                case Role::Control:
                    acceptControl(now);
                    break;
                case Role::DeviceClient: {
                    auto it = _deviceClients.find(key);
                    if (it == _deviceClients.end()) break;
                    DeviceClient& client = *it->second;
                    // The rest of the old answer goes first; serveDevice() then reads the next
                    // request only if the outbox has become empty.
                    if (!client.out().empty() && !client.out().flush(client.fd())) {
                        dropDevice(key, nullptr);
                    } else if (!serveDevice(client)) {
                        dropDevice(key, nullptr);
                    }
                    break;
                }
                case Role::ScriptIn: {
                    auto it = _scriptClients.find(static_cast<int>(key));
                    if (it == _scriptClients.end()) break;
                    if (!readScript(it->second)) {
                        // The end of standard input ends a scripted driver: its test is gone.
                        if (key == 0) _quit = true;
                        _scriptClients.erase(it);
                    }
                    break;
                }
                case Role::ScriptOut: {
                    auto it = _scriptClients.find(static_cast<int>(key));
                    // The ScriptIn slot of the same client comes earlier in the list and may have
                    // erased it in this round.
                    if (it == _scriptClients.end()) break;
                    if (!it->second.outbox.flush(it->second.out)) {
                        // A script whose standard output is gone can get no more replies, so the
                        // driver ends as it does at the end of input.
                        if (key == 0) _quit = true;
                        _scriptClients.erase(it);
                    }
                    break;
                }
                case Role::Held:
                    _watch.onReadable(_state, _drives);
                    break;
                case Role::Mounts:
                    _files.added(_watch.onMountsChanged());
                    break;
                case Role::Namespace:
                    _watch.onNamespaceTable(static_cast<int>(key));
                    break;
                case Role::Tree:
                case Role::Files:
                    onProcessEvents();
                    break;
                case Role::Process:
                    _watch.onProcessEnd(static_cast<int>(key), _state);
                    break;
            }
        }
        now = std::chrono::steady_clock::now();
        // After the slots, so a verdict read in this round still counts before its start's
        // deadline is judged.
        _state.expire(now);
        _watch.expire(now);
        if (now >= _nextSweep) {
            _watch.sweep();
            _nextSweep = now + SweepEvery;
        }
        // Verdicts come in through device clients, so the waits of script clients are checked each
        // round whatever woke the loop.
        finishWaits(false);
        dropStalled(now);
    }
    // After a signal nothing may wait on a reader: the waits go unanswered.
    if (!SignalPipe::raised()) finishWaits(true);
    _state.releaseAll();
    return 0;
}

}  // namespace VlDriver
