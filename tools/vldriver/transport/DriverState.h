#pragma once
// The driver's side of the protocol: the session, the queue of events not yet fetched, the
// executions held until their verdict (or deadline), and what the service asked for
// (protection, allow-stop, open-file reports). Independent of sockets and of the poll loop.
//
// A start held past its deadline is answered by the driver alone, and how depends on whether the
// service is gone or only slow. Gone (the process that opened the session ended, or the session
// or its connection closed): the session ends, and with no session every start is allowed at once
// (nothing is left to ask). Slow or hung (its process alive, the session open): each start that
// reaches its deadline gets what the service last told for content without a hash for the
// start's user (IOCTL_UNHASHED_ANSWERS: refused for a user whose policy refuses it, lockdown;
// allowed alone otherwise), never a machine-wide allow. The first such answer of a slow spell and
// the service's next verdict are logged as WARN. A verdict for a start the driver no longer holds
// because it answered it itself (deadline, session end, overflow) is answered NotFound, never
// Success: the service must not record a block for a program that ran.
//
// The agent's own processes (the peer that opened the session, the processes it protects)
// are told to the Gate, which the permission readers ask.
//
// IOCTL_FORGET_VERDICTS (a request of this driver's own, beside the protocol's): the service's
// verdicts may have changed (a new policy, lockdown); the allowed modules cached as ignore marks
// are forgotten.
// IOCTL_UNHASHED_ANSWERS (also the driver's own): the service's answer for content without a hash,
// user by user, kept for the deadlines above and handed to the kernel gate.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Keelhold/DriverAdapter/DriverSession.h"
#include "Keelhold/DriverAdapter/UnhashedAnswers.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Fd.h"
#include "Gate.h"
#include "PendingEvent.h"

namespace VlDriver {

struct Answer {
    std::uint32_t status = 0;
    std::vector<std::uint8_t> payload;
    // Descriptors sent with the answer; kept alive until it has been sent.
    std::vector<VL::Platform::SharedHandlePtr> handles;
};

struct Verdict {
    std::uint64_t processId = 0;
    std::uint64_t echo = 0;
    bool block = false;
    bool matched = false;  // a held execution was answered by it
    std::int64_t waitedMs = -1;  // matched: how long the start waited for it
    std::string path;            // matched: the image's NT path (UTF-8)
};

class DriverState {
public:
    // Held starts one user may leave unfetched (root more): past them that user's further starts
    // are refused until the service fetches; nobody else's are touched. Past MaxQueuedEvents in
    // all, events that hold no start are dropped (the session is told events were lost).
    static constexpr std::size_t MaxQueuedPerUser = 1024;
    static constexpr std::size_t MaxQueuedForRoot = 16384;
    static constexpr std::size_t MaxQueuedEvents = 200000;

    // `deadlineOverrideMs` > 0 replaces the session's own deadline (settingB).
    DriverState(int deadlineOverrideMs, Gate& gate);

    // One device-control request from connection `client` (an id never reused) of process
    // `peer`. Events and their image descriptors go only to the connection that opened the
    // session.
    Answer handle(std::uint64_t client, std::uint32_t peer, std::uint32_t code, const std::vector<std::uint8_t>& input,
                  std::vector<VL::Platform::SharedHandlePtr>& handles);
    // Called when the service asks to forget the cached verdicts.
    void onForgetVerdicts(std::function<void()> forget) { _forgetVerdicts = std::move(forget); }
    // Called with the service's answers for content without a hash, whenever they come.
    void onUnhashedAnswers(std::function<void(const VL::DriverAdapter::UnhashedAnswers&)> told) {
        _unhashedTold = std::move(told);
    }
    const VL::DriverAdapter::UnhashedAnswers& unhashedAnswers() const { return _unhashed; }
    // Whether a start of `pid` judged without a fact (a deadline, a cap) is refused: its user's
    // policy refuses content without a hash. Root never is: a hung service or a full table must
    // not lock the administrator out of the machine that has to mend it.
    bool refusesWithoutFacts(std::uint64_t pid) const;
    // Called before a held exec goes on, with its file's stamp as the service was handed it:
    // `byService` when the service allowed it, false when the driver answered it alone.
    void onExecAnswered(std::function<void(const FileStamp&, bool byService)> answered) {
        _execAnswered = std::move(answered);
    }
    // Called when the session ended: nothing the service read stays to protect.
    void onSessionEnded(std::function<void()> ended) { _sessionEnded = std::move(ended); }
    // The connection that owns the session went away.
    void clientGone(std::uint64_t client);

    bool sessionOpen() const { return _sessionEvent != nullptr; }
    // Queues an event for the session; the session is signalled by signalQueued. A held start
    // past its user's cap is refused at once.
    void queue(PendingEvent event);
    // Signals the session once for everything queued since the last call: the events one
    // round of the loop queued (a start's creation and execution) wake the service once and
    // go out in one fetch.
    void signalQueued();
    // Whether file events of this process are reported now; `forProcess` tells whether the
    // report was asked for this process alone.
    bool reportsFilesOf(std::uint32_t processId, bool& forProcess) const;
    // Files of every process are reported (trust 3 runs).
    bool reportsAll() const { return _reportAll; }
    // Files of some process are reported.
    bool reportsAny() const { return _reportAll || !_reportPids.empty(); }
    // Reporting was asked for this process (pid and start time; a start time unknown on
    // either side, 0, matches any).
    bool reportsProcess(std::uint32_t processId, std::uint64_t startTime) const;
    // The process ended: its reporting ends with it.
    void forgetReportedProcess(std::uint32_t processId) { _reportPids.erase(processId); }

    // Answers every held start whose deadline passed: ends the session of a service whose
    // process is gone, or answers each start as the service said for content without a hash.
    void expire(SteadyTime now);
    std::optional<SteadyTime> nextDeadline() const;
    std::chrono::milliseconds deadline() const;

    // Allows every held and queued start (session end, driver exit).
    void releaseAll();

    // Verdicts received in all (the last MaxKeptVerdicts are kept for verdictsJson).
    std::uint64_t verdictCount() const { return _verdictCount; }
    // A connection from a peer other than root was turned away.
    void noteRefusedPeer() { ++_refusedPeers; }
    nlohmann::json stateJson() const;
    nlohmann::json verdictsJson() const;

private:
    Answer getEvents();
    Answer reply(const std::vector<std::uint8_t>& input);
    Answer openSession(std::uint64_t client, const std::vector<std::uint8_t>& input,
                       std::vector<VL::Platform::SharedHandlePtr>& handles);
    void endSession();
    void signal();
    void tellGate();
    // One of the service's processes, named while it runs.
    void protect(std::uint32_t pid);
    void keep(std::deque<Verdict>& list, Verdict verdict);
    void expired(const PendingEvent& event, std::uint64_t echo, SteadyTime now);
    void answersAgain(SteadyTime now);
    // The process that opened the session ended (its pidfd is readable).
    bool serviceGone() const;
    bool anyDeadlinePassed(SteadyTime now) const;
    Answer takeUnhashedAnswers(const std::vector<std::uint8_t>& input);
    nlohmann::json unhashedJson() const;
    static std::size_t capOf(std::uint32_t user);
    // A held start left the queue (fetched, answered, dropped).
    void unqueued(const PendingEvent& event);
    nlohmann::json queuedJson() const;

    static constexpr std::size_t MaxKeptVerdicts = 10000;

    int _deadlineOverrideMs;
    Gate& _gate;
    std::function<void()> _forgetVerdicts;
    std::function<void(const VL::DriverAdapter::UnhashedAnswers&)> _unhashedTold;
    VL::DriverAdapter::UnhashedAnswers _unhashed;
    std::function<void(const FileStamp&, bool)> _execAnswered;
    std::function<void()> _sessionEnded;
    std::shared_ptr<VL::Platform::DeviceEvent> _sessionEvent;
    bool _signalDue = false;
    std::uint64_t _sessionClient = 0;  // 0: none
    std::uint32_t _sessionPeer = 0;
    Fd _sessionPeerFd;  // a pidfd of _sessionPeer
    VL::DriverAdapter::DriverSession _session;

    std::deque<PendingEvent> _queue;
    std::map<std::uint32_t, std::size_t> _queuedBy;  // held starts in _queue, by user
    std::set<std::uint32_t> _capTold;                // users past their cap, logged once until under it
    std::uint64_t _refusedOverCap = 0;
    std::uint64_t _lostRounds = 0;
    std::multimap<std::uint64_t, PendingEvent> _held;  // by echo value
    std::deque<Verdict> _verdicts;
    std::deque<Verdict> _expired;
    std::uint64_t _verdictCount = 0;
    std::uint64_t _expiredCount = 0;
    // Since the first start of this slow spell that the driver answered alone.
    bool _slow = false;
    SteadyTime _slowSince{};
    std::uint64_t _answeredThisTime = 0;
    std::uint64_t _refusedAtDeadline = 0;  // in all
    std::uint64_t _allowedAtDeadline = 0;  // in all
    std::uint64_t _servicesGone = 0;
    std::uint64_t _unhashedTimes = 0;
    std::uint64_t _forgotten = 0;

    Gate::AgentProcesses _protected;
    bool _protection = true;
    bool _allowStop = false;
    bool _reportAll = false;
    std::map<std::uint32_t, std::uint64_t> _reportPids;  // pid -> start time, 0 unknown
    std::uint64_t _sessionsOpened = 0;
    std::uint64_t _endSessionRequests = 0;
    std::uint64_t _refusedPeers = 0;
};

}  // namespace VlDriver
