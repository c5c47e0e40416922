/*
 * Runs a client of the driver device on its own thread and records the entries it reads, so that a
 * caller can compare what came in with what was answered. Nothing is fetched before start()
 * succeeds, and stop() joins the thread before it releases the channel that thread reads. A
 * verdict goes back through a callback holding its own reference to the channel, so it does not
 * need this object. The mutex guards just the list of recorded entries.
 */
#pragma once
// The service's side of the driver road in miniature, for tests and benchmarks until the
// driver adapter exists: open the device and a session, wait for the session event, fetch
// while the last entry asks for more, and queue every execution entry on a work pool whose
// verdict callback answers the driver.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Keelhold/DriverAdapter/DriverEventChain.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Keelhold/DriverAdapter/DriverReply.h"
#include "Keelhold/DriverAdapter/DriverSession.h"
#include "Keelhold/ProcessProvider/ProcessProvider.h"
#include "Platform/DeviceChannel/DeviceChannel.h"
#include "Platform/DeviceChannel/DeviceEvent.h"

namespace VL::Test {

class ServiceLoop {
public:
    using Handler = VL::ProcessProvider::ProcessProvider::Handler;
    // The type is kept as it came, low bits included, so compare it through requestKind rather
    // than with a bare request constant.
    struct Seen {
        std::uint32_t type;
        std::uint64_t pid;
    };

    explicit ServiceLoop(Handler handler) : _provider(std::move(handler)) {}
    ~ServiceLoop() { stop(); }
    ServiceLoop(const ServiceLoop&) = delete;
    ServiceLoop& operator=(const ServiceLoop&) = delete;

    bool start() {
        namespace P = VL::DriverAdapter;
        std::uint32_t status = 0;
        _channel = VL::Platform::DeviceChannel::open(P::DRIVER_DEVICE_NAME, status);
        _event = VL::Platform::DeviceEvent::create();
        if (!_channel || !_event) return false;
        const auto session =
            P::DriverSession::standard(static_cast<std::uint64_t>(_event->handle()->value())).toBytes();
        if (_channel->control(P::IOCTL_OPEN_SESSION, session.data(), session.size(), nullptr, 0,
                              nullptr, {_event->handle()}) != 0) {
            return false;
        }
        // The provider runs before the thread does, since the first fetch may already submit an
        // execution entry.
        _provider.start();
        _thread = std::thread([this] { loop(); });
        return true;
    }

    // May be called again, as the destructor does after an explicit stop: the thread is then no
    // longer joinable and the channel is null. An idle thread notices the flag once its current
    // wait(100) returns.
    void stop() {
        _running = false;
        if (_thread.joinable()) _thread.join();
        _provider.stop();
        if (_channel) {
            _channel->control(VL::DriverAdapter::IOCTL_END_SESSION, nullptr, 0, nullptr, 0, nullptr);
            _channel.reset();
        }
    }

    std::vector<Seen> seen() {
        std::lock_guard lock(_mutex);
        return _seen;
    }

private:
    void loop() {
        namespace P = VL::DriverAdapter;
        std::vector<std::uint8_t> buffer(P::EVENT_BUFFER_SIZE);
        while (_running) {
            if (_event->wait(100) != VL::Platform::DeviceEvent::WaitResult::Signalled) continue;
            bool again = true;
            // The round limit sends a drain that finds no end back to waiting on the event;
            // checking _running here lets stop() interrupt a long one.
            for (int round = 0; again && round < 100000 && _running; ++round) {
                if (_channel->control(P::IOCTL_GET_EVENTS, nullptr, 0, buffer.data(),
                                      static_cast<std::uint32_t>(buffer.size()), nullptr) != 0) {
                    // A failed fetch ends the thread for good; stop() can still join it.
                    return;
                }
                P::DriverEventChain chain(buffer.data(), buffer.size());
                P::DriverEventEntry entry;
                std::uint32_t last = P::REQUEST_NONE;
                while (chain.next(entry)) {
                    last = entry.requestType;
                    {
                        // Released before submit(), so a handler that calls seen() cannot block on
                        // a lock held here.
                        std::lock_guard lock(_mutex);
                        _seen.push_back({entry.requestType, entry.processId});
                    }
                    if (P::requestKind(entry.requestType) == P::REQUEST_EXECUTE) submit(entry);
                }
                again = !chain.malformed() && P::fetchesAgainAfter(last);
            }
        }
    }

    void submit(const VL::DriverAdapter::DriverEventEntry& entry) {
        VL::ProcessProvider::ProcessEvent e;
        e.processId = entry.processId;
        e.parentProcessId = entry.parentProcessId;
        e.fileHandle = _channel->imageHandle(entry.fileHandle);
        e.imagePath = entry.path;
        e.fromDriver = true;
        e.deviceNameLength = entry.deviceNameLength;
        e.isRemote = entry.isRemote;
        // A copy of the shared pointer, not this: a verdict that arrives after stop() has reset
        // _channel still has a live channel to call.
        auto channel = _channel;
        e.reply = [channel](const VL::ProcessProvider::PROCESS_IDENTIFIER& id, bool block,
                            const VL::ProcessProvider::ReplyEvent&) {
            const auto bytes = VL::DriverAdapter::DriverReply{id.processId, id.parentProcessId, block}.toBytes();
            return channel->control(VL::DriverAdapter::IOCTL_REPLY, bytes.data(), bytes.size(),
                                    nullptr, 0, nullptr) == 0;
        };
        _provider.submitEvent(e);
    }

    VL::ProcessProvider::ProcessProvider _provider;
    std::shared_ptr<VL::Platform::DeviceChannel> _channel;
    std::shared_ptr<VL::Platform::DeviceEvent> _event;
    std::thread _thread;
    // Nothing sets this back to true, so an object that was stopped cannot be started again: its
    // new loop would end at once.
    std::atomic<bool> _running{true};
    std::mutex _mutex;
    std::vector<Seen> _seen;
};

}  // namespace VL::Test
