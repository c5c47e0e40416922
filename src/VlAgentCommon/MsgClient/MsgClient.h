#pragma once
// The client end of the shared-memory messenger, compiled into the tray program and the
// scanner. initialize() attaches to the block named by the path file of "--messagepath" (the
// file holds the section's descriptor number as UTF-16 digits; the client removes the file
// once mapped); run() starts the wait thread, which hands each service message to the
// callback and acknowledges it after the callback returned; confirmProcStarted() and
// sendMessageBack() send client-to-service messages, one at a time.
// The service's end or its shutdown message reaches the callback once as id 1001.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"

struct SharedMemBlock;
class ClientSharedMem;   // the attachment: mapped section and the inherited descriptors

// setCallback before run(); the callback runs on the wait thread and must not call shutdown()
// (a call from there only stops the loop).
class MsgClient {
public:
    using Callback = std::function<void(std::int32_t messageId, MsgProtocol& message)>;

    MsgClient();
    ~MsgClient();
    MsgClient(const MsgClient&) = delete;
    MsgClient& operator=(const MsgClient&) = delete;

    // The program-wide instance.
    static MsgClient& instance();

    bool initialize(const std::wstring& path);
    void setCallback(Callback callback);
    // Starts the wait thread, sleeps runDelayMs (1000 in the programs) and returns true.
    bool run();
    bool confirmProcStarted();
    bool sendMessageBack(const MsgProtocol& message);
    void shutdown();

    bool isRunning() const { return _running.load(); }
    std::uint32_t lastAlertValue() const { return _lastAlert.load(); }

    // Delays of run() and confirmProcStarted() (1000 ms each); tests shorten them.
    void setDelays(int runDelayMs, int confirmDelayMs);

    // The attachment (null while not attached), for a test program that sends raw requests
    // from the owner's thread.
    ClientSharedMem* attachment() const { return _shared.get(); }

private:
    void handlingRequests();

    std::wstring _path;
    std::atomic<std::uint32_t> _lastAlert{0};
    std::atomic<bool> _running{false};
    std::unique_ptr<ClientSharedMem> _shared;
    std::mutex _sendLock;
    std::thread _thread;
    Callback _callback;
    int _runDelayMs = 1000;
    int _confirmDelayMs = 1000;
};
