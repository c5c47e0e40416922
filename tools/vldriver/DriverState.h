#pragma once
// The driver's side of the protocol: the session, the queue of events not yet fetched, the
// executions held until their verdict (or deadline), and what the service asked for
// (protection, allow-stop, open-file reports). Independent of sockets and of the poll loop.
//
// A dead or hung service does not stall the machine: when a start reaches its deadline and no
// verdict at all came while it waited (a whole deadline), every start is allowed at once and
// still queued for the service, until the service's next verdict (both logged as WARN). A
// service that is only busy answers some start within any deadline and never gets there: a
// start that reaches its deadline then is allowed alone. A start held while no session is open
// is allowed at once. A verdict for a start the driver no longer holds because it let it pass
// itself (deadline, stuck, session end, overflow) is answered NotFound, never Success: the
// service must not record a block for a program that ran.
//
// The agent's own processes (the peer that opened the session, the processes it protects)
// are told to the Gate, which the permission readers ask.
//
// IOCTL_FORGET_VERDICTS (a request of this driver's own, beside the protocol's): the service's
// verdicts may have changed (a new policy, lockdown); the allowed modules cached as ignore marks
// are forgotten.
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
#include "Platform/DeviceChannel/DeviceEvent.h"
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
    // `deadlineOverrideMs` > 0 replaces the session's own deadline (settingB).
    DriverState(int deadlineOverrideMs, Gate& gate);

    // One device-control request from connection `client` (an id never reused) of process
    // `peer`. Events and their image descriptors go only to the connection that opened the
    // session.
    Answer handle(std::uint64_t client, std::uint32_t peer, std::uint32_t code, const std::vector<std::uint8_t>& input,
                  std::vector<VL::Platform::SharedHandlePtr>& handles);
    // Called when the service asks to forget the cached verdicts.
    void onForgetVerdicts(std::function<void()> forget) { _forgetVerdicts = std::move(forget); }
    // The connection that owns the session went away.
    void clientGone(std::uint64_t client);

    bool sessionOpen() const { return _sessionEvent != nullptr; }
    // Queues an event for the session; the session is signalled by signalQueued.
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
    // The service gave no verdict for a whole deadline while starts waited.
    bool stuck() const { return _stuck; }
    // Reporting was asked for this process (pid and start time; a start time unknown on
    // either side, 0, matches any).
    bool reportsProcess(std::uint32_t processId, std::uint64_t startTime) const;
    // The process ended: its reporting ends with it.
    void forgetReportedProcess(std::uint32_t processId) { _reportPids.erase(processId); }

    // Answers every held start whose deadline passed with allow.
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
    void keep(std::deque<Verdict>& list, Verdict verdict);
    void expired(const PendingEvent& event, std::uint64_t echo, SteadyTime now);
    void answersAgain(SteadyTime now);

    static constexpr std::size_t MaxKeptVerdicts = 10000;
    static constexpr std::size_t MaxWaitingWhileStuck = 512;

    int _deadlineOverrideMs;
    Gate& _gate;
    std::function<void()> _forgetVerdicts;
    std::shared_ptr<VL::Platform::DeviceEvent> _sessionEvent;
    bool _signalDue = false;
    std::uint64_t _sessionClient = 0;  // 0: none
    std::uint32_t _sessionPeer = 0;
    VL::DriverAdapter::DriverSession _session;

    std::deque<PendingEvent> _queue;
    std::multimap<std::uint64_t, PendingEvent> _held;  // by echo value
    std::deque<Verdict> _verdicts;
    std::deque<Verdict> _expired;
    std::uint64_t _verdictCount = 0;
    std::uint64_t _expiredCount = 0;
    // The session's opening or the last verdict, whichever came later.
    SteadyTime _lastVerdictAt{};
    bool _stuck = false;
    SteadyTime _stuckSince{};
    std::uint64_t _allowedWhileStuck = 0;  // in all
    std::uint64_t _allowedThisTime = 0;    // since the service got stuck last
    std::uint64_t _forgotten = 0;

    std::set<std::uint32_t> _protected;
    bool _protection = true;
    bool _allowStop = false;
    bool _reportAll = false;
    std::map<std::uint32_t, std::uint64_t> _reportPids;  // pid -> start time, 0 unknown
    std::uint64_t _sessionsOpened = 0;
    std::uint64_t _endSessionRequests = 0;
    std::uint64_t _refusedPeers = 0;
};

}  // namespace VlDriver
