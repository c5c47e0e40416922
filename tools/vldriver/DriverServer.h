#pragma once
// The poll loop of the stand-in driver: the device socket (root peers only), the control
// socket and standard input for scripts, the fanotify group, the followed processes, the
// deadlines of held starts, and SIGTERM / SIGINT.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DriverState.h"
#include "ExecWatch.h"
#include "ScriptCommands.h"
#include "Platform/Drives/DriveMap.h"

namespace VlDriver {

struct DriverOptions {
    std::string socketPath;             // default $VL_RUNTIME_DIR/VlDriver.sock
    std::string controlPath;            // empty: no control socket
    bool scriptOnStdin = false;
    std::vector<std::string> watchFolders;
    int deadlineMs = 0;                 // 0: the session's own deadline
};

class DriverServer {
public:
    explicit DriverServer(DriverOptions options);
    ~DriverServer();

    // Sets everything up; false with `error` on failure.
    bool start(std::string& error);
    // Runs until quit, end of standard input (script mode) or a termination signal.
    int run();

private:
    struct ScriptClient {
        int in = -1;
        int out = -1;
        std::string buffer;
        bool waiting = false;
        std::size_t waitCount = 0;
        SteadyTime waitUntil{};
    };

    bool listenOn(const std::string& path, int& fd, std::string& error);
    void acceptDevice();
    void acceptControl();
    bool serveDevice(int fd);
    // False when the client is gone.
    bool readScript(ScriptClient& client);
    void processLines(ScriptClient& client);
    void finishWaits(bool force);
    void reply(ScriptClient& client, const nlohmann::json& reply);

    DriverOptions _options;
    VL::Platform::DriveMap _drives;
    DriverState _state;
    ScriptCommands _script;
    ExecWatch _watch;
    int _device = -1;
    int _control = -1;
    int _signals = -1;
    std::map<int, VL::Platform::SharedHandlePtr> _deviceClients;
    std::map<int, ScriptClient> _scriptClients;  // by input descriptor
    bool _quit = false;
};

}  // namespace VlDriver
