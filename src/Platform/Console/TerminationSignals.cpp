/*
 * Takes SIGINT and SIGTERM synchronously: while blocked they stay pending until sigtimedwait or a
 * read of the signalfd fetches them. blockTerminationSignals() therefore has to run before a
 * SignalWatch or a ConsoleInput is made. A pending signal goes to whichever of them fetches it
 * first.
 */
#include "Platform/Console/TerminationSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace VL::Platform::Console {

namespace {

sigset_t terminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// How often the watch looks at its stop flag.
constexpr long WatchSliceNs = 200'000'000;

}  // namespace

void blockTerminationSignals()
{
    const sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockTerminationSignals()
{
    const sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(std::function<void(int)> onSignal)
{
    _thread = std::thread([this, onSignal = std::move(onSignal)] {
        const sigset_t set = terminationSet();
        const timespec slice{0, WatchSliceNs};
        while (!_stop) {
            // Gives -1 when the 200 ms slice runs out, which brings the loop back to _stop.
            const int signal = ::sigtimedwait(&set, nullptr, &slice);
            if (signal > 0 && onSignal) onSignal(signal);
        }
    });
}

SignalWatch::~SignalWatch()
{
    // Set before the join, or the thread would loop on. The join lasts up to a slice, or longer
    // while onSignal runs, and keeps `this` valid for the thread.
    _stop = true;
    if (_thread.joinable()) _thread.join();
}

ConsoleInput::ConsoleInput(int inputFd) : _input(inputFd)
{
    const sigset_t set = terminationSet();
    _signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
}

ConsoleInput::~ConsoleInput()
{
    if (_signalFd >= 0) ::close(_signalFd);
}

ConsoleInput::Next ConsoleInput::readLine(std::string& line)
{
    for (;;) {
        // Buffered lines go out before the descriptors are polled, so a pending signal waits until
        // they are used up.
        const auto end = _buffer.find('\n');
        if (end != std::string::npos) {
            line = _buffer.substr(0, end);
            _buffer.erase(0, end + 1);
            return Next::Line;
        }
        if (_ended && !_buffer.empty()) {
            // If "one\ntwo" is followed by the end of input, "two" is returned here. The swap
            // leaves the caller's old text in _buffer, hence the clear.
            line.swap(_buffer);
            _buffer.clear();
            return Next::Line;
        }
        // poll skips a negative descriptor; an input at its end would otherwise report ready again
        // and again.
        pollfd fds[2] = {{_signalFd, POLLIN, 0}, {_ended ? -1 : _input, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Neither input nor signals can be had: nothing will ever end the wait.
            return Next::Signal;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return Next::Signal;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[512];
            const ssize_t got = ::read(_input, chunk, sizeof chunk);
            if (got > 0) {
                _buffer.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                _ended = true;
            }
        }
    }
}

void writeSystemLog(const char* ident, const std::string& text)
{
    ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", text.c_str());
    ::closelog();
}

}  // namespace VL::Platform::Console
