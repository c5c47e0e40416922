#pragma once
// The service's command pipe: a thread that serves the pipe kPipeName, one client at a time,
// and hands each request to the owner's filter and, when the filter takes it, to the owner's
// handler. Replies: "1" taken, "0" not taken (also for a request over kMaxRequestBytes, which
// the filter never sees), "2" for "SHUTDOWN_PIPE", after which the listener ends once that
// client is done. A client silent for the idle limit (about 1 s) is dropped, so idle clients
// can neither hold the pipe nor keep its queue full for long; a client that finds the queue
// full waits as for a busy pipe (sendRequest).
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
    // A connected client that sends nothing for this long is dropped. Our clients write their
    // request right after connecting, so a second is plenty; longer lets idle connections keep
    // everyone else out.
    std::chrono::milliseconds idle{1000};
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
    // nothing is sent, so stopping this listener never stops that server. When the request
    // does not get through (a queue kept full by others for the client's whole busy wait), the
    // thread is told directly and ends after the client it serves, so stop() always returns.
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
    // Set by stop() when its request could not reach the listener.
    std::atomic<bool> _abandoned{false};
    ListenerTiming _timing;
    PipeFunction _filter;
    PipeFunction _handler;

    std::mutex _stateMutex;
    std::condition_variable _stateChanged;
    State _state = State::Starting;

    std::shared_ptr<std::thread> _thread;
};

}  // namespace VL::CommandPipe
