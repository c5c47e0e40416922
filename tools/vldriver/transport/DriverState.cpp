/*
 * Keeps what the driver knows of the service's session and carries each held start from the queue
 * to its answer. queue() takes an event in, getEvents() hands a batch to the session's client and
 * moves the starts among them to _held, and reply() or expire() then answers each start through
 * its responder. A start leaves the queue or _held as it is answered; endSession() answers those
 * still waiting in either, so none outlasts its session. Every event with a responder is also
 * counted under its user in _queuedBy while it is in the queue, and each way out of the queue has
 * to keep that count right.
 */
#include "DriverState.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "DriverLog.h"
#include "FdTarget.h"
#include "ProcessFacts.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Keelhold/DriverAdapter/DriverReply.h"
#include "Platform/DeviceChannel/ByteOrder.h"
#include "Platform/DeviceChannel/DeviceStatus.h"
#include "Platform/Process/ProcessCredentials.h"
#include "Platform/Text/Utf.h"

namespace VlDriver {

namespace P = VL::DriverAdapter;
namespace S = VL::Platform::DeviceStatus;

namespace {

// At most this many execution entries go into one batch; more wait for the next one.
constexpr std::size_t MaxExecutionsPerBatch = 64;
// A deadline longer than this is cut: nothing on the machine may wait long on a stand-in.
constexpr int MaxDeadlineMs = 60000;
constexpr int DefaultDeadlineMs = 10000;
// The key of a start whose process is gone before it was queued.
constexpr std::uint32_t GoneUser = static_cast<std::uint32_t>(-1);

// The id is sent as 64 bits and kept as 32. An input of another size is refused, and `pid` is then
// left as it was.
bool readProcessId(const std::vector<std::uint8_t>& input, std::uint32_t& pid) {
    if (input.size() != P::PROCESS_ID_INPUT_SIZE) return false;
    pid = static_cast<std::uint32_t>(VL::Platform::ByteOrder::readU64(input.data()));
    return true;
}

// An eventfd has no path, so it is known by the fixed text that the kernel gives as the target of
// such a descriptor.
bool isEventFd(int fd) { return fdTarget(fd) == "anon_inode:[eventfd]"; }

// The user a held start runs as (held inside execve or mmap: its credentials are still the
// caller's); nullopt once the process is gone.
std::optional<std::uint32_t> userOf(std::uint64_t pid) {
    const auto credentials = VL::Platform::readProcessCredentials(static_cast<pid_t>(pid));
    if (!credentials) return std::nullopt;
    return static_cast<std::uint32_t>(credentials->effectiveUid);
}

}  // namespace

DriverState::DriverState(int deadlineOverrideMs, Gate& gate) : _deadlineOverrideMs(deadlineOverrideMs), _gate(gate) {}

// Has to follow every change of the session or of _protected, since the gate works on the copy it
// is given here. The session's peer is added to that copy alone and not to _protected, so it drops
// out by itself when the session ends. Its pidfd is duplicated because endSession() closes the
// original while the gate may still hold the copy.
void DriverState::tellGate() {
    Gate::AgentProcesses agent = _protected;
    if (sessionOpen() && _sessionPeer != 0) {
        agent[_sessionPeer] = std::make_shared<const Fd>(_sessionPeerFd.valid() ? ::dup(_sessionPeerFd.get()) : -1);
    }
    _gate.setAgentProcesses(agent);
    _gate.setSessionOpen(sessionOpen());
}

void DriverState::protect(std::uint32_t pid) {
    // Named by the service while it runs: the pidfd names that process, and it is forgotten
    // once it ended, whoever gets its pid later.
    for (auto it = _protected.begin(); it != _protected.end();) {
        it = processLives(it->second.get()) ? std::next(it) : _protected.erase(it);
    }
    _protected[pid] = std::make_shared<const Fd>(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

// Only the newest MaxKeptVerdicts entries stay; the totals are counted apart, so they go on rising
// when old entries fall out.
void DriverState::keep(std::deque<Verdict>& list, Verdict verdict) {
    list.push_back(verdict);
    if (list.size() > MaxKeptVerdicts) list.pop_front();
}

// The override from the command line comes first, then the session's settingB, then the default,
// and the result is cut at the maximum. With no override, a settingB of 90000 gives 60000 ms and a
// settingB of 0 gives 10000 ms.
std::chrono::milliseconds DriverState::deadline() const {
    std::int64_t ms = DefaultDeadlineMs;
    if (_deadlineOverrideMs > 0) {
        ms = _deadlineOverrideMs;
    } else if (_session.settingB != 0) {
        ms = _session.settingB;
    }
    return std::chrono::milliseconds(std::min<std::int64_t>(ms, MaxDeadlineMs));
}

// Carries out one request and returns its answer. Fetching events is tied to the connection that
// opened the session, while the other codes, replies among them, are taken from any connected
// client. A request that must come without input but brings some gets InvalidParameter and changes
// no setting.
Answer DriverState::handle(std::uint64_t client, std::uint32_t peer, std::uint32_t code,
                           const std::vector<std::uint8_t>& input, std::vector<VL::Platform::SharedHandlePtr>& handles) {
    Answer answer;
    const auto noInput = [&]() {
        if (!input.empty()) answer.status = S::InvalidParameter;
        return input.empty();
    };
    std::uint32_t pid = 0;
    switch (code) {
        case P::IOCTL_GET_EVENTS:
            if (!sessionOpen() || client != _sessionClient) {
                answer.status = S::AccessDenied;
            } else if (noInput()) {
                answer = getEvents();
            }
            break;
        case P::IOCTL_REPLY:
            answer = reply(input);
            break;
        case P::IOCTL_OPEN_SESSION:
            answer = openSession(client, input, handles);
            if (answer.status == S::Success) {
                // Set only after openSession() returned, because it may have ended an earlier
                // session, and endSession() clears the peer. The gate is told last, when both the
                // session and its process are known.
                _sessionPeer = peer;
                _sessionPeerFd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(peer), 0)));
                tellGate();
            }
            break;
        case P::IOCTL_END_SESSION:
            // Counted before any check, so the number covers requests with bad input and those
            // sent while no session was open.
            ++_endSessionRequests;
            if (noInput() && sessionOpen()) endSession();
            break;
        case P::IOCTL_PROTECT_PROCESS:
            if (readProcessId(input, pid)) {
                protect(pid);
                _protection = true;
                tellGate();
            } else {
                answer.status = S::InvalidParameter;
            }
            break;
        case P::IOCTL_DISABLE_PROTECTION:
            if (noInput()) _protection = false;
            break;
        case P::IOCTL_ALLOW_STOP:
            if (noInput()) _allowStop = true;
            break;
        case P::IOCTL_REPORT_OPEN_FILES_ALL:
            if (noInput()) _reportAll = true;
            break;
        case P::IOCTL_REPORT_OPEN_FILES_OFF:
            if (noInput()) {
                _reportAll = false;
                _reportPids.clear();
            }
            break;
        case P::IOCTL_REPORT_OPEN_FILES_PID:
            if (readProcessId(input, pid)) {
                std::uint32_t parent = 0;
                std::uint64_t startTime = 0;
                // The start time tells this process from a later one with the same pid. A 0 stands
                // for unknown, and reportsProcess() then goes by the pid alone.
                readProcessStat(pid, parent, startTime);
                _reportPids[pid] = startTime;
            } else {
                answer.status = S::InvalidParameter;
            }
            break;
        case P::IOCTL_FORGET_VERDICTS:
            if (noInput()) {
                ++_forgotten;
                if (_forgetVerdicts) _forgetVerdicts();
            }
            break;
        case P::IOCTL_UNHASHED_ANSWERS:
            answer = takeUnhashedAnswers(input);
            break;
        default:
            answer.status = S::InvalidFunction;
            break;
    }
    return answer;
}

// The input is parsed into a local first, so a malformed one leaves the earlier answers in force.
Answer DriverState::takeUnhashedAnswers(const std::vector<std::uint8_t>& input) {
    Answer answer;
    VL::DriverAdapter::UnhashedAnswers answers;
    if (!VL::DriverAdapter::UnhashedAnswers::fromBytes(input.data(), input.size(), answers)) {
        answer.status = S::InvalidParameter;
        return answer;
    }
    _unhashed = std::move(answers);
    ++_unhashedTimes;
    if (_unhashedTold) _unhashedTold(_unhashed);
    return answer;
}

void DriverState::clientGone(std::uint64_t client) {
    // Other connections may come and go without touching the session.
    if (sessionOpen() && client == _sessionClient) endSession();
}

// Builds one answer in two steps: it takes events off the queue while they fit, then encodes them,
// since an entry's offset and type depend on whether another one follows. A raw event goes out
// alone and unchanged, and one further back in the queue ends the batch before it.
Answer DriverState::getEvents() {
    Answer answer;
    if (!_queue.empty() && _queue.front().raw) {
        answer.payload = std::move(_queue.front().rawBytes);
        answer.handles = std::move(_queue.front().rawImages);
        _queue.pop_front();
        return answer;
    }

    std::vector<PendingEvent> taken;
    std::size_t total = 0;
    std::size_t executions = 0;
    while (!_queue.empty()) {
        PendingEvent& next = _queue.front();
        if (next.raw) break;
        const bool isExecution = P::requestKind(next.entry.requestType) == P::REQUEST_EXECUTE;
        // With 65 starts queued the first batch carries 64, and the last one waits for the next
        // request.
        if (isExecution && executions == MaxExecutionsPerBatch) break;
        const std::size_t size = next.entry.encodedSize();
        if (total + size > P::EVENT_BUFFER_SIZE) {
            // An entry that does not fit behind others is left for the next batch, where it comes
            // first. If it does not fit even then, it is dropped below.
            if (!taken.empty()) break;
            // A path no buffer can hold: dropped, so the queue cannot stall on it.
            DriverLog::warn("dropped an event whose path does not fit the buffer");
            unqueued(next);
            // The start must still get an answer or it would hang. The responder's first argument
            // says whether to block, so this one lets it run.
            if (next.responder) next.responder(false, false);
            _queue.pop_front();
            continue;
        }
        total += size;
        if (isExecution) ++executions;
        const std::uint32_t type = next.fixedType.value_or(next.entry.requestType);
        // Before the move, since unqueued() reads the event's responder and user; the type was
        // copied above for the same reason.
        unqueued(next);
        taken.push_back(std::move(next));
        _queue.pop_front();
        if (type == P::REQUEST_EVENTS_LOST) break;  // always the last of its batch
    }

    // An empty queue is answered with one entry of type REQUEST_NONE, so the client always has an
    // entry to read.
    if (taken.empty()) {
        P::DriverEventEntry none;
        none.requestType = P::REQUEST_NONE;
        none.append(answer.payload);
        return answer;
    }

    const bool morePending = !_queue.empty();
    std::size_t offset = 0;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < taken.size(); ++i) {
        PendingEvent& event = taken[i];
        P::DriverEventEntry entry = event.entry;
        const std::size_t size = entry.encodedSize();
        const bool last = i + 1 == taken.size();
        // The offset counts from the start of the batch, not from the entry itself: entries of
        // 100, 80 and 60 bytes carry 100, 180 and 0, where 0 marks the last.
        entry.nextEntryOffset = last ? 0 : static_cast<std::uint32_t>(offset + size);
        // The lowest bit of the type tells the client whether to fetch again. It is set on the
        // last entry when the queue is empty and cleared on all others, so a type 4 goes out as 5
        // or as 4. Notices keep their type, and a fixed type is sent as it is.
        if (event.fixedType) {
            entry.requestType = *event.fixedType;
        } else if (entry.requestType != P::REQUEST_EVENTS_LOST &&
                   entry.requestType != P::REQUEST_BUFFER_TOO_SMALL) {
            entry.requestType = (last && !morePending) ? (entry.requestType | 1u)
                                                       : (entry.requestType & ~1u);
        }
        const bool isExecution = P::requestKind(event.entry.requestType) == P::REQUEST_EXECUTE;
        if (isExecution) entry.fileHandle = ~0ull;
        entry.append(answer.payload);
        offset += size;
        if (isExecution) {
            // Notes the state of the file as it is handed over, so that a later answer can be tied
            // to exactly that content. This is done for starts with a responder and no module.
            if (event.image && event.entry.module == 0 && event.responder) {
                event.image->use([&](int fd) -> std::uint32_t {
                    event.handedStamp = FileStamp::of(fd);
                    if (event.handedTo) *event.handedTo = event.handedStamp;
                    return 0;
                });
            }
            // Pushed for every execution entry, even when the image is null, so the n-th handle
            // belongs to the n-th execution of the batch.
            answer.handles.push_back(event.image);
            // The time runs from the handover, not from the queueing, unless the event already
            // brought a deadline of its own.
            if (!event.deadline) event.deadline = now + deadline();
            // Filed under the parent id because a reply names it too. Several starts may share
            // one, so reply() compares the process id as well.
            _held.emplace(event.entry.parentProcessId, std::move(event));
        }
    }
    return answer;
}

// Finds the held start by parent and process id, answers it and records the verdict. A verdict
// that matches nothing, for example one that came after the deadline, is answered with NotFound
// but still recorded and counted.
Answer DriverState::reply(const std::vector<std::uint8_t>& input) {
    Answer answer;
    P::DriverReply verdict;
    if (!P::DriverReply::fromBytes(input.data(), input.size(), verdict)) {
        answer.status = S::InvalidParameter;
        return answer;
    }
    const auto now = std::chrono::steady_clock::now();
    Verdict record{verdict.processId, verdict.parentProcessId, verdict.block, false, -1, {}};
    auto [first, end] = _held.equal_range(verdict.parentProcessId);
    for (auto it = first; it != end; ++it) {
        if (it->second.entry.processId != verdict.processId) continue;
        record.matched = true;
        // Told before the responder lets the start go on, and only for an allowed one.
        if (!verdict.block && it->second.handedStamp && _execAnswered) _execAnswered(*it->second.handedStamp, true);
        if (it->second.responder) it->second.responder(verdict.block, verdict.anyOpener);
        record.waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.queuedAt).count();
        // The path and the waiting time are copied before the erase destroys the event; the loop
        // then has to stop, as its iterator is gone too.
        record.path = VL::Platform::Text::toUtf8(it->second.entry.path);
        _held.erase(it);
        break;
    }
    keep(_verdicts, record);
    ++_verdictCount;
    if (!record.matched) answer.status = S::NotFound;
    // Any verdict, matched or late, shows a service that answers.
    answersAgain(now);
    return answer;
}

// Ends a slow spell and logs how long it lasted; outside of one it does nothing.
void DriverState::answersAgain(SteadyTime now) {
    if (!_slow) return;
    _slow = false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - _slowSince).count();
    DriverLog::warn("the service answers again after " + std::to_string(seconds) + " s; " +
                    std::to_string(_answeredThisTime) + " starts were answered at their deadline meanwhile as it said for content without a hash");
}

bool DriverState::serviceGone() const {
    if (_sessionPeerFd.valid()) {
        // A pidfd becomes readable once its process has ended, and the timeout of 0 makes this a
        // mere look that never waits.
        pollfd p{_sessionPeerFd.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // No pidfd could be had (a kernel without them): the pid, which may have been reused.
    return _sessionPeer != 0 && ::kill(static_cast<pid_t>(_sessionPeer), 0) != 0 && errno == ESRCH;
}

// Takes exactly one descriptor, which must be an eventfd. Everything is checked before the old
// session is touched, so a bad request leaves that one running.
Answer DriverState::openSession(std::uint64_t client, const std::vector<std::uint8_t>& input,
                                std::vector<VL::Platform::SharedHandlePtr>& handles) {
    Answer answer;
    P::DriverSession session;
    if (!P::DriverSession::fromBytes(input.data(), input.size(), session) ||
        handles.size() != 1) {
        answer.status = S::InvalidParameter;
        return answer;
    }
    bool eventFd = false;
    handles[0]->use([&](int fd) -> std::uint32_t {
        eventFd = isEventFd(fd);
        return 0;
    });
    if (!eventFd) {
        answer.status = S::InvalidParameter;
        return answer;
    }
    // There is one session at a time: a new one replaces the old, whose waiting starts are
    // answered first.
    if (sessionOpen()) endSession();
    _sessionEvent = VL::Platform::DeviceEvent::adopt(handles[0]);
    handles.clear();
    _sessionClient = client;
    _session = session;
    ++_sessionsOpened;
    // Events without a responder survive between sessions. Without this signal the new service
    // would not learn of them until the next event is queued.
    if (!_queue.empty()) signal();
    return answer;
}

// Lets every waiting start run, both the fetched ones in _held and those still queued, and keeps
// the other events for the next session. _session is not cleared, so stateJson() goes on showing
// the last settings.
void DriverState::endSession() {
    // Nothing may stay held for a session that is gone.
    for (auto& [echo, event] : _held) {
        if (event.responder) event.responder(false, false);
    }
    _held.clear();
    std::deque<PendingEvent> kept;
    for (auto& event : _queue) {
        if (event.responder) {
            unqueued(event);
            event.responder(false, false);
        } else {
            kept.push_back(std::move(event));
        }
    }
    _queue.swap(kept);
    // The event is closed before the reference is dropped, so the session's descriptor does not
    // depend on who else still holds it.
    if (_sessionEvent) _sessionEvent->close();
    _sessionEvent.reset();
    _sessionClient = 0;
    _sessionPeer = 0;
    _sessionPeerFd = Fd();
    if (_sessionEnded) _sessionEnded();
    // A new session starts with a service that answers.
    _slow = false;
    // Last, when the session's fields are cleared, so that the gate is told of the closed session
    // and no longer gets its peer.
    tellGate();
}

// For the end of the driver: unlike endSession() it also throws away the events that would have
// waited for a next session.
void DriverState::releaseAll() {
    endSession();
    _queue.clear();
    _queuedBy.clear();
}

void DriverState::signal() {
    if (_sessionEvent) _sessionEvent->set();
}

// queue() merely sets the flag, and the poll loop calls this once a round. If the queue was
// emptied in between, no signal is sent, but the flag is cleared all the same.
void DriverState::signalQueued() {
    if (_signalDue && !_queue.empty()) signal();
    _signalDue = false;
}

// Root is counted against a cap of its own, so the limit for ordinary users does not decide over
// the system's starts.
std::size_t DriverState::capOf(std::uint32_t user) { return user == 0 ? MaxQueuedForRoot : MaxQueuedPerUser; }

// Has to be called once for each event that leaves the queue, before it is moved or erased. Events
// without a responder were not counted and are passed over. When a user's count falls to 0 the
// entry goes, and the next time over the cap is logged again.
void DriverState::unqueued(const PendingEvent& event) {
    if (!event.responder) return;
    const auto it = _queuedBy.find(event.user);
    if (it == _queuedBy.end()) return;
    if (--it->second == 0) {
        _queuedBy.erase(it);
        _capTold.erase(event.user);
    }
}

// Takes an event in or turns it away. A held start is counted under its user and refused at once
// when that user's cap or the whole queue is full; any other event never blocks anyone and may be
// lost instead.
void DriverState::queue(PendingEvent event) {
    event.queuedAt = std::chrono::steady_clock::now();
    if (event.responder) {
        // Starts whose process has already gone share the single key GoneUser and so one cap
        // between them.
        event.user = userOf(event.entry.processId).value_or(GoneUser);
        const auto queued = _queuedBy.find(event.user);
        const std::size_t count = queued == _queuedBy.end() ? 0 : queued->second;
        if (count >= capOf(event.user) || _queue.size() >= MaxQueuedEvents) {
            // Only this user's start pays: refused, never let through unjudged.
            ++_refusedOverCap;
            // The insert succeeds only the first time, so a user who keeps starting programs over
            // the cap causes one log line and not one for each start.
            if (_capTold.insert(event.user).second) {
                DriverLog::warn("uid " + std::to_string(static_cast<std::int64_t>(event.user == GoneUser ? -1 : event.user)) +
                                " has " + std::to_string(count) +
                                " starts waiting for the service to fetch them: their further starts are refused meanwhile");
            }
            event.responder(true, false);
            return;
        }
        ++_queuedBy[event.user];
    } else if (_queue.size() >= MaxQueuedEvents) {
        // A session that does not fetch: what tells no start's verdict is dropped, and the session
        // told events were lost, as a kernel driver would, instead of growing without end. Held
        // starts stay: each user's are capped.
        std::deque<PendingEvent> kept;
        for (auto& waiting : _queue) {
            if (waiting.responder || waiting.raw) kept.push_back(std::move(waiting));
        }
        _queue.swap(kept);
        // The notice takes its place behind the events that were kept. If those alone still fill
        // the queue, the new event is dropped as well, and the notice stands for it.
        _queue.push_back(PendingEvent::notice(P::REQUEST_EVENTS_LOST, 1));
        ++_lostRounds;
        if (_queue.size() >= MaxQueuedEvents) return;
    }
    _queue.push_back(std::move(event));
    _signalDue = true;
}

// The pid and the start time both have to agree, so a process that got a reused pid is not taken
// for the one asked for. With 500 stored, 900 does not match, while 0 on either side counts as
// unknown and matches.
bool DriverState::reportsProcess(std::uint32_t processId, std::uint64_t startTime) const {
    const auto it = _reportPids.find(processId);
    return it != _reportPids.end() && (it->second == 0 || startTime == 0 || it->second == startTime);
}

bool DriverState::reportsFilesOf(std::uint32_t processId, bool& forProcess) const {
    // Set even when all processes are reported, so the caller can tell a process that was named
    // from one that is covered by the general switch.
    forProcess = _reportPids.count(processId) != 0;
    return _reportAll || forProcess;
}

bool DriverState::refusesWithoutFacts(std::uint64_t pid) const {
    // A user no longer there (the start's process is gone) gets the answer for a new user.
    const auto user = userOf(pid);
    // Root is never refused here. For any other user the service's own word decides, and
    // refuseByDefault applies when the user cannot be read.
    return user ? *user != 0 && _unhashed.refuses(*user) : _unhashed.refuseByDefault;
}

// Answers a start whose time is up and records it; the caller then removes the event from its
// container. `echo` is the parent id, the same value a reply would have named.
void DriverState::expired(const PendingEvent& event, std::uint64_t echo, SteadyTime now) {
    // Root could end a hung service anyway.
    const auto user = userOf(event.entry.processId);
    // The user and the decision are read before the responder runs, while the start is still held
    // and its process can be looked up.
    const bool refuse = refusesWithoutFacts(event.entry.processId);
    if (event.handedStamp && _execAnswered) _execAnswered(*event.handedStamp, false);
    if (event.responder) event.responder(refuse, false);
    keep(_expired, Verdict{event.entry.processId, echo, refuse, false, -1, VL::Platform::Text::toUtf8(event.entry.path)});
    ++_expiredCount;
    ++(refuse ? _refusedAtDeadline : _allowedAtDeadline);
    ++_answeredThisTime;
    if (_slow || !sessionOpen()) return;
    _slow = true;
    _slowSince = now;
    // This start opens a new slow spell, so the count begins at 1 again: if an earlier spell left
    // 7, the line above made it 8, and here it becomes 1.
    _answeredThisTime = 1;
    DriverLog::warn("the service gave no verdict within " + std::to_string(deadline().count()) +
                    " ms while its process lives: each start at its deadline is answered as it said for content without a hash (" +
                    (refuse ? "refused" : "allowed") + " for uid " + (user ? std::to_string(*user) : std::string("unknown")) +
                    "), never all at once");
}

// Looks at both containers, because a start with a deadline can run out of time before it was ever
// fetched.
bool DriverState::anyDeadlinePassed(SteadyTime now) const {
    const auto passed = [&](const PendingEvent& event) { return event.deadline && *event.deadline <= now; };
    for (const auto& [echo, event] : _held) {
        if (passed(event)) return true;
    }
    return std::any_of(_queue.begin(), _queue.end(), passed);
}

void DriverState::expire(SteadyTime now) {
    // The process is checked only once a deadline has passed. If it is gone the session ends and
    // all waiting starts are let go together; if it lives, the loops below answer just the starts
    // whose own time is up.
    if (sessionOpen() && anyDeadlinePassed(now) && serviceGone()) {
        ++_servicesGone;
        // Logged before endSession(), which sets _sessionPeer to 0.
        DriverLog::warn("the service's process " + std::to_string(_sessionPeer) +
                        " is gone while its session was open: the session ends, and starts are allowed at once until a new one opens");
        endSession();
        return;
    }
    for (auto it = _held.begin(); it != _held.end();) {
        if (it->second.deadline && *it->second.deadline <= now) {
            expired(it->second, it->first, now);
            it = _held.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = _queue.begin(); it != _queue.end();) {
        if (it->deadline && *it->deadline <= now) {
            expired(*it, it->entry.parentProcessId, now);
            // After expired() and before the erase, because it needs the event's user to lower the
            // count. Events from _held were already taken off that count when they were fetched.
            unqueued(*it);
            it = _queue.erase(it);
        } else {
            ++it;
        }
    }
}

// Gives the poll loop the moment to wake for expire(), or nothing when no event has a deadline.
// Events that are queued but have not been handed over may have none yet.
std::optional<SteadyTime> DriverState::nextDeadline() const {
    std::optional<SteadyTime> soonest;
    const auto consider = [&](const PendingEvent& event) {
        if (event.deadline && (!soonest || *event.deadline < *soonest)) soonest = event.deadline;
    };
    for (const auto& [echo, event] : _held) consider(event);
    for (const auto& event : _queue) consider(event);
    return soonest;
}

// The two lists hold just the newest entries, while the two counts cover all since the driver
// started, so a count can be larger than its list.
nlohmann::json DriverState::verdictsJson() const {
    nlohmann::json verdicts = nlohmann::json::array();
    for (const auto& v : _verdicts) {
        nlohmann::json one = {{"pid", v.processId}, {"echo", v.echo}, {"block", v.block}, {"matched", v.matched}};
        // An unmatched verdict has no start to take a path or a time from, so both are left out
        // instead of showing -1 and an empty path.
        if (v.matched) {
            one["waitedMs"] = v.waitedMs;
            one["path"] = v.path;
        }
        verdicts.push_back(std::move(one));
    }
    nlohmann::json expired = nlohmann::json::array();
    for (const auto& v : _expired) {
        expired.push_back({{"pid", v.processId}, {"echo", v.echo}, {"block", v.block}, {"path", v.path}});
    }
    return {{"verdicts", verdicts}, {"expired", expired}, {"verdictCount", _verdictCount},
            {"expiredCount", _expiredCount}};
}

nlohmann::json DriverState::unhashedJson() const {
    nlohmann::json refusing = nlohmann::json::array();
    for (const auto& [uid, refuses] : _unhashed.users) {
        // Only the users to be refused are listed; one that is known and allowed is left out, just
        // like one never named.
        if (refuses) refusing.push_back(uid);
    }
    return {{"told", _unhashedTimes}, {"refuseByDefault", _unhashed.refuseByDefault}, {"refusing", refusing}};
}

nlohmann::json DriverState::queuedJson() const {
    nlohmann::json byUser = nlohmann::json::object();
    // GoneUser is the largest 32-bit number and would be shown as 4294967295, so it is written as
    // -1, as in the log.
    for (const auto& [user, count] : _queuedBy) byUser[std::to_string(static_cast<std::int64_t>(user == GoneUser ? -1 : user))] = count;
    return byUser;
}

// A snapshot for scripts: the start times and pidfds kept beside the pids are left out, and the
// settings are those of the last session even when none is open.
nlohmann::json DriverState::stateJson() const {
    std::vector<std::uint32_t> reportPids;
    for (const auto& [pid, startTime] : _reportPids) reportPids.push_back(pid);
    std::vector<std::uint32_t> protectedPids;
    for (const auto& [pid, pidfd] : _protected) protectedPids.push_back(pid);
    return {{"session", sessionOpen()},
            {"sessionsOpened", _sessionsOpened},
            {"endSessionRequests", _endSessionRequests},
            {"eventHandle", _session.eventHandle},
            {"settings",
             {{"a", _session.settingA},
              {"b", _session.settingB},
              {"c", _session.settingC},
              {"d", _session.settingD},
              {"path", VL::Platform::Text::toUtf8(_session.path)}}},
            {"protected", protectedPids},
            {"protection", _protection},
            {"allowStop", _allowStop},
            {"reportAll", _reportAll},
            {"reportPids", reportPids},
            {"queued", _queue.size()},
            {"queuedByUser", queuedJson()},
            {"refusedOverCap", _refusedOverCap},
            {"lostRounds", _lostRounds},
            {"held", _held.size()},
            {"refusedPeers", _refusedPeers},
            {"slow", _slow},
            {"refusedAtDeadline", _refusedAtDeadline},
            {"allowedAtDeadline", _allowedAtDeadline},
            {"servicesGone", _servicesGone},
            {"unhashedAnswers", unhashedJson()},
            {"verdictsForgotten", _forgotten}};
}

}  // namespace VlDriver
