#pragma once
// The service's command pipe: a thread that serves the pipe kPipeName, one client at a time,
// and hands each request to the owner's filter and, when the filter takes it, to the owner's
// handler. Replies: "1" taken, "0" not taken (also for a request over kMaxRequestBytes, which
// the filter never sees), "2" for "SHUTDOWN_PIPE", after which the listener ends once that
// client is done. A client silent for the idle limit is dropped, so one client cannot hold
// the pipe (and stop()) for ever.
//
// When serving ends, for any reason, the thread calls the handler once with "shutdown".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Keelhold/CommandPipe/CommandPipeClient.h"
#include "Keelhold/CommandPipe/PipeMessages.h"

namespace VL::CommandPipe {

struct ListenerTiming {
    // A connected client that sends nothing for this long is dropped.
    std::chrono::milliseconds idle{10000};
    // How long a reply may wait for room in the client's queue.
    std::chrono::milliseconds write{10000};
    // stop()'s own request as a client.
    ClientTiming client{};
};

class CommandPipeListener {
public:
    // Starts the thread that serves the pipe.
    CommandPipeListener(PipeFunction filter, PipeFunction handler, ListenerTiming timing = {},
                        std::string pipeName = kPipeName);
    // Stops the listener when stop() was not called.
    ~CommandPipeListener();
    CommandPipeListener(const CommandPipeListener&) = delete;
    CommandPipeListener& operator=(const CommandPipeListener&) = delete;

    // Sends "SHUTDOWN_PIPE" through the pipe and joins the thread. The request goes only to a
    // pipe this listener made: when making it failed (another live server holds the name),
    // nothing is sent, so stopping this listener never stops that server.
    void stop();

    // Serves until "SHUTDOWN_PIPE" or a failed reply: 1 after a normal stop, 2 when the pipe
    // could not be made, 3 when a reply could not be written.
    int serve(PipeFunction filter, PipeFunction handler);

    // "SHUTDOWN_PIPE" as a client (sendRequest): the reply's number, or 4 / 2 / 3.
    int send();

private:
    enum class State { Starting, Serving, Ended };

    struct Endpoint {
        std::string pipeName;
        std::atomic<bool> stop{false};
        std::atomic<bool> server{false};  // the role last taken: serve() or send()
    };

    void run(PipeFunction filter, PipeFunction handler);
    void setState(State state);

    Endpoint _endpoint;
    ListenerTiming _timing;
    PipeFunction _filter;
    PipeFunction _handler;

    std::mutex _stateMutex;
    std::condition_variable _stateChanged;
    State _state = State::Starting;

    std::shared_ptr<std::thread> _thread;
};

}  // namespace VL::CommandPipe
