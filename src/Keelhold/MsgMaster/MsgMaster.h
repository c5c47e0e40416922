#pragma once
// The service end of the shared-memory messenger: one ClientInstance per started tray program,
// keyed by the user key ("DOMAIN\user", exact and case-sensitive); one request thread that
// serves every client (woken by the master bell all clients ring, and polling each client's
// own bell too, so a client that drains the master bell hides nothing); sends to one user's
// client; forgets clients that ended; shuts every client down at stop or logoff.
//
// Locks: the clients lock (re-entrant; held by the request thread while the callback runs)
// before the send lock, never the reverse. Both are RAII. hasClient reads a key set under a
// short mutex of its own, so an evaluation worker never waits behind a send or a shutdown.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/Process/ProcessHandle.h"
#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"

class ClientInstance;

class MsgMaster {
public:
    using Callback = std::function<void(std::int32_t messageId, MsgProtocol& message)>;

    // Waits of the protocol; tests shorten them.
    struct Timings {
        int sendTimeoutMs = 10000;       // acknowledgement of a message
        int shutdownAckMs = 20000;       // acknowledgement of the shutdown request
        int exitWaitMs = 20000;          // end of a client after its acknowledgement
        int startDelayMs = 1000;         // start() returns after this
        int idleMs = 1000;               // request thread's wait; monitor runs each idle pass
        int afterShutdownRequestMs = 1000;   // sleep after a client's 701
    };

    // Throws VL::ComponentFailure(45) when the master bell or the shutdown event cannot be made.
    explicit MsgMaster(Timings timings = Timings());
    ~MsgMaster();
    MsgMaster(const MsgMaster&) = delete;
    MsgMaster& operator=(const MsgMaster&) = delete;

    void setCallback(Callback callback);
    void setMonitor(std::int32_t monitor) { _monitor = monitor; }
    // Starts the request thread, waits startDelayMs, true. isRunning() then tells.
    bool start();
    bool isRunning() const { return _running.load(); }

    // Whether the client acknowledged. Texts of 1024 UTF-16 units or more are refused (ERROR).
    bool sendMessage(const std::wstring& key, const MsgProtocol& message);
    bool getClientState(const std::wstring& key, MsgProtocol& state);
    bool setClientState(const std::wstring& key, const MsgProtocol& state);
    bool hasClient(const std::wstring& key) const;
    void removeClient(const std::wstring& key);

    // Starts the tray program for the user of `userProcess` (command: the program and its
    // options; " --messagepath \"<file>\" " is appended). The new client's pid, 0 when the user
    // already has one, -1 on failure. On success the instance owns userProcess.
    std::int64_t createProcessAsClient(std::shared_ptr<VL::Platform::ProcessHandle> userProcess, pid_t userPid,
                                       const std::wstring& command);

    void stopWaitingRequest();

    // The clients lock, for callers that must hold it across several calls (the UI handler).
    std::recursive_mutex& clientsLock() { return _clientsLock; }

private:
    friend class MsgMasterAccess;   // tests

    void handlingRequests();

    Timings _timings;
    std::mutex _sendLock;
    std::recursive_mutex _clientsLock;
    std::shared_ptr<VL::Platform::DeviceEvent> _masterBell;
    std::shared_ptr<VL::Platform::DeviceEvent> _shutdownEvent;
    std::uint32_t _tempFileCounter = 0;
    std::atomic<bool> _running{false};
    std::map<std::wstring, std::unique_ptr<ClientInstance>> _clients;
    mutable std::mutex _keysLock;
    std::set<std::wstring> _keys;
    Callback _callback;
    std::thread _requestThread;
    std::int32_t _monitor = 0;
};
