#pragma once
// A command-pipe server of the test's own in place of the service: it answers each request
// with a given reply (or with none: holds the connection, or closes it) and keeps what it got.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Pipe/PipeServer.h"
#include "Platform/Text/Utf.h"

namespace VL::Test::Pakrun {

class PipeServerPeer {
public:
    enum class Behaviour { Reply, Silent, Close };

    PipeServerPeer(Behaviour behaviour, std::wstring reply = L"")
        : _server("vlagent_2_0"), _behaviour(behaviour), _reply(std::move(reply))
    {
        _thread = std::thread([this] { serve(); });
    }
    ~PipeServerPeer()
    {
        _stop = true;
        _thread.join();
    }
    PipeServerPeer(const PipeServerPeer&) = delete;
    PipeServerPeer& operator=(const PipeServerPeer&) = delete;

    bool listening() const { return _server.status() == VL::Platform::Pipe::PipeServer::Status::Listening; }
    std::vector<std::vector<std::uint8_t>> requests() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }

private:
    void serve()
    {
        using namespace std::chrono_literals;
        while (!_stop && listening()) {
            VL::Platform::Pipe::PipeConnection client;
            if (_server.accept(client, 50ms) != VL::Platform::Pipe::PipeServer::Accepted::Client) continue;
            std::vector<std::uint8_t> request;
            if (client.read(request, 4096, 5s) != VL::Platform::Pipe::ReadResult::Message) continue;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _requests.push_back(request);
            }
            if (_behaviour == Behaviour::Reply) {
                (void)client.write(VL::Platform::Text::toUtf16le(_reply), 5s);
            } else if (_behaviour == Behaviour::Silent) {
                // Holds the connection open without a word until the test ends.
                while (!_stop) std::this_thread::sleep_for(10ms);
            }
        }
    }

    VL::Platform::Pipe::PipeServer _server;
    const Behaviour _behaviour;
    const std::wstring _reply;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    std::vector<std::vector<std::uint8_t>> _requests;
    std::thread _thread;
};

}  // namespace VL::Test::Pakrun
