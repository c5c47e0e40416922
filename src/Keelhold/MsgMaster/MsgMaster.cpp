/*
 * Runs the request thread that serves the clients and carries messages to them. start() launches
 * handlingRequests, which waits on the shutdown event and the master bell; each pass goes through
 * serveClients and serveRequest to the callback or a process request, and then acknowledges. Other
 * threads enter through sendMessage, the state calls and removeClient, which share the client map
 * under the clients lock. The map and the key set change together in insertClientLocked and
 * takeClientLocked, and dropping the pointer the latter returns is what ends a client.
 */
#include "Keelhold/MsgMaster/MsgMaster.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include "Keelhold/Core/ICoreComponent.h"
#include "Keelhold/MsgMaster/ClientInstance.h"
#include "Keelhold/MsgMaster/ClientRequest.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

using VL::Enums::LogLevel;
using VL::Platform::DeviceEvent;

namespace {

constexpr std::int32_t kFailureNoEvents = 45;

void sleepMs(int ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

MsgMaster::MsgMaster() : MsgMaster(Timings()) {}

MsgMaster::MsgMaster(Timings timings) : _timings(timings)
{
    VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"MsgMaster constructor ");
    _masterBell = DeviceEvent::create();
    if (!_masterBell) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"cannot create hSharedMemParentMasterBell Errorcode: %u",
               errno);
        throw VL::ComponentFailure(kFailureNoEvents, "cannot create the messenger's master bell");
    }
    _shutdownEvent = DeviceEvent::create();
    if (!_shutdownEvent) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"cannot create hShutDown event Errorcode: %u", errno);
        // The destructor does not run for an object whose constructor throws, so the bell made
        // above is closed here.
        _masterBell->close();
        throw VL::ComponentFailure(kFailureNoEvents, "cannot create the messenger's shutdown event");
    }
    // The clients' descriptor 3: they watch our end through it.
    _ownProcess = VL::Platform::ProcessHandle::open(::getpid());
}

MsgMaster::~MsgMaster()
{
    std::thread ending;
    {
        std::lock_guard lock(_threadLock);
        // Moved out under the lock but joined after it is released, so the wait for the thread
        // does not hold up others who need _threadLock.
        ending = std::move(_requestThread);
    }
    if (ending.joinable()) {
        _shutdownEvent->set();
        ending.join();
    }
    _running = false;
    {
        // By now the request thread is gone, so no request can be served from a client that is
        // being ended. The events close last because that thread waits on both.
        std::lock_guard clients(_clientsLock);
        while (!_clients.empty()) takeClientLocked(_clients.begin()->first).reset();
    }
    _masterBell->close();
    _shutdownEvent->close();
}

void MsgMaster::setCallback(Callback callback)
{
    // Takes no lock, while serveRequest reads _callback on the request thread: set it before
    // start().
    _callback = std::move(callback);
}

bool MsgMaster::start()
{
    {
        std::lock_guard lock(_threadLock);
        if (_requestThread.joinable()) {
            // A second start while the thread runs changes nothing and skips the start delay.
            if (_running.load()) return true;
            _requestThread.join();   // ended by itself (an exception)
        }
        // The shutdown event is consumed by the thread it ends; a left-over one would end the
        // new thread at once.
        _shutdownEvent->reset();
        // Set before the thread runs, so a caller that reads the flag after the start's sleep
        // never sees a thread that is still starting as one that failed; the thread clears it.
        _running = true;
        _requestThread = std::thread(&MsgMaster::handlingRequests, this);
    }
    // Slept outside _threadLock, so a stop from another thread need not wait out the delay. The
    // result is true even if the thread has ended by then; isRunning() shows that.
    sleepMs(_timings.startDelayMs);
    return true;
}

void MsgMaster::handlingRequests()
{
    VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"MsgMaster HandlingRequests() starting up >>>");
    _running = true;
    // A ring from before this point is dropped here, but its request is not lost: the client's own
    // bell stays set, and serveClients finds it on the next pass, after idleMs at the latest if
    // nothing else wakes the thread.
    _masterBell->reset();
    try {
        while (_running.load()) {
            // Four outcomes: shutdown or a failed wait ends the loop, while a ring or the timeout
            // goes on to serve the clients.
            const auto answer = _shutdownEvent->waitOr(_masterBell->handle()->value(), _timings.idleMs);
            if (answer == DeviceEvent::PairWait::Signalled) {
                VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"MsgMaster received ShutDown Event");
                _running = false;
                break;
            }
            if (answer == DeviceEvent::PairWait::Failed) {
                VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"MsgMaster wait failed. Errorcode: %u", errno);
                _running = false;
                break;
            }
            // Consumed so that the next wait does not return at once for the same ring. The result
            // does not matter, since a client may have drained the bell already.
            if (answer == DeviceEvent::PairWait::OtherReady) _masterBell->tryConsume();
            // Every client's bell on every wake: a client may have drained the shared master
            // bell, which must not hide its request.
            serveClients();
            // Only a pass that timed out looks for ended clients, so steady requests put the check
            // off.
            if (answer == DeviceEvent::PairWait::TimedOut && _monitor != 0) monitor();
        }
    } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole service through
        // std::terminate. With _running cleared, the next start() joins this thread and makes a
        // new one.
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Exception %S caught in ServeClientRequests()", e.what());
        _running = false;
    }
}

void MsgMaster::serveClients()
{
    // Held for the whole pass, callbacks and sleeps included, so a send from another thread waits
    // until the pass is over.
    std::lock_guard clients(_clientsLock);
    // The callback may remove or add clients on this thread, so each key is looked up again.
    std::vector<std::wstring> keys;
    keys.reserve(_clients.size());
    for (const auto& entry : _clients) keys.push_back(entry.first);
    for (const auto& key : keys) {
        const auto it = _clients.find(key);
        if (it == _clients.end()) continue;
        ClientInstance& client = *it->second;
        ServiceSharedMem* shared = client.block();
        // The bell is consumed before the item is copied, so a ring that comes during the serving
        // stays pending for the next pass.
        if (shared == nullptr || !shared->toServiceBell()->tryConsume()) continue;
        // Held, so the acknowledgement reaches this client even when the callback removed it.
        const std::shared_ptr<DeviceEvent> ack = shared->toServiceAck();
        const ClientRequest request = copyClientRequest(shared->block()->toService);
        VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"MsgMaster received client to parent's Event. operation code = %d",
               static_cast<std::int32_t>(request.opcode));
        serveRequest(client, request);
        // Set last: the process requests write their results into the shared item, and these must
        // be in place when the client wakes. Unknown opcodes are acknowledged too.
        ack->set();
    }
}

void MsgMaster::serveRequest(ClientInstance& client, const ClientRequest& request)
{
    const std::uint32_t pid = static_cast<std::uint32_t>(client.processId());
    const std::wstring key = client.key();   // the client may be gone after the callback
    switch (request.opcode) {
    case MSG_SHARED_MEM_SHUTDOWN: {
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM,
               L"Received MSG_SHARED_MEM_SHUTDOWN request from client PID: %u (User:%s)", pid, key);
        MsgProtocol message;
        message.appendString(key);
        if (_callback) _callback(static_cast<std::int32_t>(MSG_CLIENT_SHUTDOWN), message);
        // The acknowledgement follows only after this sleep, which also runs under the clients
        // lock.
        sleepMs(_timings.afterShutdownRequestMs);
        break;
    }
    case MSG_SHARED_MEM_SENDMSG: {
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM,
               L"Received MSG_SHARED_MEM_SENDMSG request from client PID: %u (User:%s). message = %s", pid, key,
               request.text);
        // The id comes from the request's own text, since the forwarded message starts with the
        // key. A text of 12, TAB, "abc" calls back with id 12 and the fields key, 12, abc.
        MsgProtocol message = forwardedMessage(key, request.text);
        if (_callback) _callback(messageIdOf(request.text), message);
        break;
    }
    case MSG_SHARED_MEM_ALERT:
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM,
               L"Received MSG_SHARED_MEM_ALERT request from client PID: %u (User:%s)", pid, key);
        break;
    case MSG_SHARED_MEM_NEWPROCESS:
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM,
               L"Received MSG_SHARED_MEM_NEWPROCESS request  from client PID: %u (User:%s)", pid, key);
        newProcessRequest(client, request);
        break;
    case SHARED_MEM_OPCODE_KILL_PROCESS:
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM,
               L"Got SHARED_MEM_OPCODE_KILL_PROCESS request from client PID: %u (User:%s)", pid, key);
        killProcessRequest(client, request);
        break;
    case MSG_ACT_PROC_STARTED: {
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM,
               L"Received MSG_ACT_PROC_STARTED acknowledgement from client PID: %u (User:%s)", pid, key);
        MsgProtocol message;
        message.appendString(key);
        message.appendInt(static_cast<std::int32_t>(MSG_ACT_PROC_STARTED));
        if (_callback) _callback(static_cast<std::int32_t>(MSG_ACT_PROC_STARTED), message);
        break;
    }
    default:
        break;   // acknowledged, nothing else
    }
}

void MsgMaster::monitor()
{
    std::lock_guard clients(_clientsLock);
    // Keys are collected first because takeClientLocked erases from the map, which would
    // invalidate the iterator of a loop still running over it.
    std::vector<std::wstring> ended;
    for (const auto& [key, client] : _clients)
        if (client->hasEnded()) ended.push_back(key);
    for (const auto& key : ended) {
        VL_LOG(LogLevel::WARN, LogCategory::SHAREDMEM, L"User token is invalid. Remove from list.");
        takeClientLocked(key).reset();
    }
}

bool MsgMaster::sendMessage(const std::wstring& key, const MsgProtocol& message)
{
    // Held through the wait for the acknowledgement, so the client cannot be removed by another
    // thread meanwhile. Other users of the map may wait up to sendTimeoutMs.
    std::lock_guard clients(_clientsLock);
    const auto it = _clients.find(key);
    if (it == _clients.end()) {
        VL_LOG(LogLevel::WARN, LogCategory::SHAREDMEM, L"Cannot find matched client(%s) instance. Do nothing.", key);
        return false;
    }
    std::lock_guard send(_sendLock);
    const MsgProtocol copy = message;
    ClientInstance& client = *it->second;
    ServiceSharedMem* shared = client.block();
    if (shared == nullptr) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"ClientInstance's sharedmemory block is invalid.");
        return false;
    }
    // The text has to be in the item before SharedMemBlockSendMsg rings the bell, as the client
    // may read it at once.
    if (!putItemText(shared->block()->toClient, copy.text())) {
        // Never cut: a cut message would reach the tray program as a different one.
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM,
               L"Message of %u UTF-16 units refused: a block holds at most 1023. User: %s",
               static_cast<std::uint32_t>(VL::Platform::Text::toUtf16(copy.text()).size()), key);
        return false;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Preparing to send message %s", copy.text());
    std::wstring failure;
    if (SharedMemBlockSendMsg(shared, client.process(), _timings.sendTimeoutMs, MSG_SHARED_MEM_SENDMSG, failure)) {
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"MSG_SHARED_MEM_SENDMSG has been executed. ");
        return true;
    }
    VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"MsgMaster Sent message failed. Clinet PID %d, ErrorMsg: %s.",
           static_cast<std::int32_t>(client.processId()), failure);
    return false;
}

bool MsgMaster::getClientState(const std::wstring& key, MsgProtocol& state)
{
    std::lock_guard clients(_clientsLock);
    const auto it = _clients.find(key);
    if (it == _clients.end()) return false;
    // A fresh object drops whatever the caller's held before. For an unknown key, state is left
    // untouched.
    state = MsgProtocol();
    state.setText(it->second->_uiState);
    return true;
}

bool MsgMaster::setClientState(const std::wstring& key, const MsgProtocol& state)
{
    std::lock_guard clients(_clientsLock);
    const auto it = _clients.find(key);
    if (it == _clients.end()) return false;
    it->second->_uiState = state.text();
    return true;
}

bool MsgMaster::hasClient(const std::wstring& key) const
{
    std::lock_guard keys(_keysLock);
    return _keys.count(key) != 0;
}

void MsgMaster::removeClient(const std::wstring& key)
{
    std::lock_guard clients(_clientsLock);
    // An unknown key gives a null pointer, and resetting that does nothing. Otherwise the client's
    // shutdown runs here, under the clients lock.
    takeClientLocked(key).reset();
}

void MsgMaster::stopWaitingRequest()
{
    try {
        // When the caller is the request thread itself, the loop ends through _running and the
        // event stays set; start() resets it before the next thread.
        _shutdownEvent->set();
        std::thread ending;
        {
            std::lock_guard lock(_threadLock);
            // The request thread itself (a callback) cannot wait for its own end; the next stop
            // or the destruction joins it.
            if (_requestThread.joinable() && _requestThread.get_id() != std::this_thread::get_id())
                ending = std::move(_requestThread);
        }
        // The thread may need the clients lock to finish its pass, so a caller on another thread
        // must not hold clientsLock() here, or both would wait forever.
        if (ending.joinable()) ending.join();
        _running = false;
        // Taken only after the join. Inside a callback this thread already holds the lock, which
        // is why it must be re-entrant.
        std::lock_guard clients(_clientsLock);
        while (!_clients.empty()) takeClientLocked(_clients.begin()->first).reset();
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Exception %S caught in stopWaitingRequest().", e.what());
    }
}

void MsgMaster::insertClientLocked(std::unique_ptr<ClientInstance> client)
{
    // Copied before the move, which leaves `client` null. An instance already stored under this
    // key is destroyed by the assignment.
    const std::wstring key = client->key();
    _clients[key] = std::move(client);
    std::lock_guard keys(_keysLock);
    _keys.insert(key);
}

std::unique_ptr<ClientInstance> MsgMaster::takeClientLocked(const std::wstring& name)
{
    const std::wstring key = name;   // `name` may be the map's own key, erased below
    const auto it = _clients.find(key);
    if (it == _clients.end()) return nullptr;
    std::unique_ptr<ClientInstance> client = std::move(it->second);
    _clients.erase(it);
    // Both the map and the key set have forgotten the client before the caller destroys it, so
    // hasClient already says no while the shutdown is still running.
    std::lock_guard keys(_keysLock);
    _keys.erase(key);
    return client;
}
