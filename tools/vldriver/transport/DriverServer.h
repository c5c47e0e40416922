#pragma once
// transport/: how the service and the tests reach the driver. The device socket and its frames
// (Listener, DeviceClient, Outbox: root peers only, never a blocking send), the protocol's state
// of the session (DriverState, PendingEvent: queued events, held executions, deadlines, what a
// slow or gone service gets), the scripted control socket (ScriptCommands, JsonFields), the
// signals that end the driver (SignalPipe) and --help (Usage). This header: the poll loop.
//
// The poll loop of the stand-in driver: the device socket (root peers only), the control
// socket and standard input for scripts, the held starts handed over by the permission
// readers, the mounts, the process connector, the file events, the deadlines of held starts,
// and SIGTERM / SIGINT. Nothing in the loop waits on one peer: every socket is non-blocking,
// requests are read as far as they came and answers wait in each client's outbox, so a slow
// or stuck client holds up only itself and is dropped. Nor does it wait on a file system: what
// could (the held opens of FUSE and network files, their marks and closes, the images of late
// starts) runs on threads of their own, and a held open waiting there has its deadline too.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceClient.h"
#include "DriverState.h"
#include "ExecWatch.h"
#include "FileWatch.h"
#include "Listener.h"
#include "Gate.h"
#include "bpf/KernelGate.h"
#include "Outbox.h"
#include "ProcessTree.h"
#include "ScriptCommands.h"
#include "SignalPipe.h"
#include "Platform/Drives/DriveMap.h"

namespace VlDriver {

struct DriverOptions {
    std::string socketPath;             // default $VL_RUNTIME_DIR/VlDriver.sock
    std::string controlPath;            // empty: no control socket
    bool scriptOnStdin = false;
    std::vector<std::string> watchFolders;  // empty: the whole machine
    int deadlineMs = 0;                 // 0: the session's own deadline
    bool allowAll = false;              // held starts allowed at once (benchmark floor)
    bool holdNothing = false;           // no real start held: scripted events only
    std::size_t namespacesPerUser = MountNamespaces::DefaultUserNamespaces;
};

class DriverServer {
public:
    // A client whose output has not moved for this long stopped reading and is dropped.
    static constexpr std::chrono::seconds StallLimit{5};

    explicit DriverServer(DriverOptions options);
    ~DriverServer();

    // Sets everything up; false with `error` on failure.
    bool start(std::string& error);
    // Runs until quit, end of standard input (script mode) or a termination signal.
    int run();

private:
    struct ScriptClient {
        ScriptClient(int in, int out, Fd socket, bool isSocket)
            : in(in), out(out), socket(std::move(socket)), outbox(isSocket) {}
        int in;
        int out;
        Fd socket;  // the control connection; invalid for standard input
        Outbox outbox;
        std::string buffer;
        bool waiting = false;
        std::size_t waitCount = 0;
        SteadyTime waitUntil{};
    };

    void acceptDevice(SteadyTime now);
    void acceptControl(SteadyTime now);
    // False when the client is to be dropped.
    bool serveDevice(DeviceClient& client);
    void dropDevice(std::uint64_t id, const char* why);
    // False when the client is gone.
    bool readScript(ScriptClient& client);
    void processLines(ScriptClient& client);
    void finishWaits(bool force);
    void reply(ScriptClient& client, const nlohmann::json& reply);
    void dropStalled(SteadyTime now);
    SteadyTime nextWake(SteadyTime now) const;
    void onProcessEvents();

    // How often the followed processes are checked for ends the connector did not report.
    static constexpr std::chrono::seconds SweepEvery{30};

    DriverOptions _options;
    VL::Platform::DriveMap _drives;
    Gate _gate;
    KernelGate _kernelGate;
    DriverState _state;
    ScriptCommands _script;
    ProcessTree _tree;
    ExecWatch _watch;
    FileWatch _files;
    SteadyTime _nextSweep{};
    Listener _device;
    Listener _control;
    SignalPipe _signals;
    std::map<std::uint64_t, std::unique_ptr<DeviceClient>> _deviceClients;  // by connection id
    std::map<int, ScriptClient> _scriptClients;                            // by input descriptor
    std::uint64_t _nextClientId = 1;
    bool _quit = false;
};

}  // namespace VlDriver
