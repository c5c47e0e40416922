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
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/File/UniqueFd.h"
#include "Platform/Process/ProcessHandle.h"
#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"

class ClientInstance;
struct ClientRequest;
namespace VL::Platform {
class Token;
}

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
    // (Two constructors rather than a default argument: GCC cannot use the nested struct's
    // member initializers inside the enclosing class.)
    MsgMaster();
    explicit MsgMaster(Timings timings);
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
    friend class MsgMasterAccess;   // tests and benchmarks
    struct ClientLaunch;            // TrayStart.h

    void handlingRequests();
    // Tests every client's bell (under the clients lock) and serves what rang.
    void serveClients();
    void serveRequest(ClientInstance& client, const ClientRequest& request);
    void newProcessRequest(ClientInstance& client, const ClientRequest& request);
    void killProcessRequest(ClientInstance& client, const ClientRequest& request);
    void monitor();
    // Map and key set change together, under the clients lock.
    void insertClientLocked(std::unique_ptr<ClientInstance> client);
    std::unique_ptr<ClientInstance> takeClientLocked(const std::wstring& key);
    // Block, path file, start at the gate, hand-over, insert, resume: the client's pid or -1.
    std::int64_t launchClientLocked(ClientLaunch& launch);
    VL::Platform::UniqueFd setSharedMemory(ClientInstance& client, const std::filesystem::path& folder,
                                           const std::shared_ptr<VL::Platform::Token>& token);
    std::filesystem::path generateMsgPath(const std::filesystem::path& folder);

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

    std::mutex _threadLock;                                  // start and stop of the thread
    std::shared_ptr<VL::Platform::ProcessHandle> _ownProcess;   // the clients' descriptor 3
    // Tests only: sees the path file's descriptor before the start (a failed hand-over).
    std::function<void(VL::Platform::UniqueFd&)> _tempFileHook;
};
