#pragma once
// SIGINT and SIGTERM as requests to end, not as the default death of the process. The program
// blocks both on its main thread before any other thread exists (every thread inherits the
// mask); from then on they are only taken by the watchers below.
//
//   SignalWatch      a thread that takes SIGTERM (and SIGINT) and calls a function for each.
//   ConsoleInput     lines of standard input, or the signal that came first; after the end of
//                    input it waits for a signal, so a program without a terminal does not spin.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace VL::Platform::Console {

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts later.
void blockTerminationSignals();
// Unblocks them for the calling thread only (a setup run that should die by them again).
void unblockTerminationSignals();

class SignalWatch {
public:
    // Calls `onSignal` with the signal number, on the watch's own thread.
    explicit SignalWatch(std::function<void(int)> onSignal);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

class ConsoleInput {
public:
    enum class Next { Line, Signal };

    ConsoleInput(int inputFd = 0);
    ~ConsoleInput();
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // The next line (without its line break), or Signal when SIGINT or SIGTERM came first. At
    // the end of input only a signal ends the wait. A last line without a line break counts.
    Next readLine(std::string& line);

private:
    int _input;
    int _signalFd = -1;
    bool _ended = false;
    std::string _buffer;
};

// One line to the system log (LOG_ERR) under `ident`; nothing when it cannot be written.
void writeSystemLog(const char* ident, const std::string& text);

}  // namespace VL::Platform::Console
