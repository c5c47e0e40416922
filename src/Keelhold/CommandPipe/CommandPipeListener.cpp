/*
 * Serves the command pipe on a thread of its own, started by the constructor. run() wraps serve(),
 * which answers clients through answerRequest(), and publishes the state under _stateMutex. stop()
 * waits for that state, acts as a client of its own pipe through send(), and joins the thread.
 */
#include "Keelhold/CommandPipe/CommandPipeListener.h"

#include <vector>

#include "Keelhold/CommandPipe/PipeMessages.h"
#include "Platform/Pipe/PipeServer.h"

namespace VL::CommandPipe {

namespace Pipe = VL::Platform::Pipe;

namespace {

// After an accept that failed (no descriptors left, say), before the next try.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How often a listener without clients looks whether stop() gave up reaching it.
constexpr std::chrono::milliseconds kAbandonCheck{250};

}  // namespace

CommandPipeListener::CommandPipeListener(PipeFunction filter, PipeFunction handler,
                                         ListenerTiming timing, std::string pipeName)
    : _timing(timing), _filter(std::move(filter)), _handler(std::move(handler))
{
    // The thread starts at the end of the constructor and reads these at once, so they are set
    // first.
    _endpoint.pipeName = std::move(pipeName);
    _endpoint.stop = false;
    // The thread works on its own copies of both functions.
    _thread = std::make_shared<std::thread>(&CommandPipeListener::run, this, _filter, _handler);
}

CommandPipeListener::~CommandPipeListener()
{
    stop();
}

void CommandPipeListener::run(PipeFunction filter, PipeFunction handler)
{
    try {
        (void)serve(filter, handler);
    } catch (...) {
        // A throwing filter or handler ends serving like any other reason.
    }
    // Ended is set even when serve() never reached Serving; otherwise stop() would wait for ever
    // on a pipe that could not be made.
    setState(State::Ended);
    try {
        if (handler) handler(L"shutdown");
    } catch (...) {
    }
}

void CommandPipeListener::setState(State state)
{
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        _state = state;
    }
    _stateChanged.notify_all();
}

void CommandPipeListener::stop()
{
    // A second call, such as the destructor's after an explicit stop(), finds the thread joined
    // and returns.
    if (!_thread || !_thread->joinable()) return;
    State state;
    {
        std::unique_lock<std::mutex> lock(_stateMutex);
        // While the state is Starting it is not known whether the pipe is ours, so nothing may be
        // sent yet.
        _stateChanged.wait(lock, [this] { return _state != State::Starting; });
        state = _state;
    }
    if (state == State::Serving && send() != 2) _abandoned = true;
    _thread->join();
}

int CommandPipeListener::serve(PipeFunction filter, PipeFunction handler)
{
    _endpoint.server = true;
    _endpoint.stop = false;
    Pipe::PipeServer server(_endpoint.pipeName);
    if (server.status() != Pipe::PipeServer::Status::Listening) return 2;
    setState(State::Serving);

    int result = 1;
    std::vector<std::uint8_t> request;
    request.reserve(kMaxRequestBytes + 1);
    while (!_endpoint.stop && !_abandoned) {
        Pipe::PipeConnection client;
        // The wait is limited to kAbandonCheck, so the loop condition is looked at again even when
        // no client comes.
        const auto accepted = server.accept(client, kAbandonCheck);
        if (accepted != Pipe::PipeServer::Accepted::Client) {
            if (accepted == Pipe::PipeServer::Accepted::Failed) std::this_thread::sleep_for(kAcceptRetry);
            continue;
        }
        for (;;) {
            const Pipe::ReadResult read = client.read(request, kMaxRequestBytes, _timing.idle);
            // An oversize request does not end the conversation: it is answered with "0" and the
            // next one is read. A silent or closed client leaves the loop here.
            if (read != Pipe::ReadResult::Message && read != Pipe::ReadResult::Oversize) break;
            bool shutdown = false;
            const std::wstring reply = answerRequest(request.data(), request.size(),
                                                     read == Pipe::ReadResult::Oversize, filter, handler, shutdown);
            // This ends the outer loop only. The reply is still written below, and the client is
            // served until it closes or falls silent.
            if (shutdown) _endpoint.stop = true;
            if (!client.write(replyBytes(reply), _timing.write)) {
                _endpoint.stop = true;
                result = 3;
                break;
            }
            if (_abandoned) break;
        }
        client.close();
    }
    return result;
}

int CommandPipeListener::send()
{
    _endpoint.server = false;
    return sendRequest(kShutdownRequest, _timing.client, _endpoint.pipeName);
}

}  // namespace VL::CommandPipe
