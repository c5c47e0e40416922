/*
 * Watches the starting program from a separate thread and reports its end through a callback. The
 * parent is opened first, then handed to the watch, whose thread sits out the delay and waits on
 * the parent and the shutdown event together. stop() sets that event and joins, so a stop during
 * either wait ends the thread without the callback.
 */
#include "Chimebox/ParentWatch.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/Process/ParentProcess.h"
#include "Platform/Process/ProcessHandle.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

using VL::Enums::LogLevel;
using VL::Platform::DeviceEvent;

namespace VL::Chimebox {

namespace {

constexpr std::chrono::milliseconds kWatchDelay{10000};

}  // namespace

WatchedParent openNamedParent(std::int32_t pid)
{
    WatchedParent parent;
    if (pid == 0) return parent;
    parent.named = true;
    auto handle = VL::Platform::openParentProcess();
    // On a mismatch the handle stays empty while named is true, which run() treats as a parent
    // that has ended.
    if (handle && handle->pid() == static_cast<pid_t>(pid)) parent.handle = std::move(handle);
    return parent;
}

std::chrono::milliseconds watchDelayFromEnvironment()
{
    const char* text = std::getenv("VL_CHIMEBOX_WATCH_DELAY_MS");
    if (text == nullptr || *text == '\0') return kWatchDelay;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // Stricter than the command line numbers: "250" gives 250 ms, but "250ms", a negative or an
    // overflowing value falls back to the default.
    if (errno != 0 || *end != '\0' || value < 0) return kWatchDelay;
    return std::chrono::milliseconds(value);
}

ParentWatch::ParentWatch(WatchedParent parent, std::chrono::milliseconds delay, std::function<void()> parentEnded)
    : _parent(std::move(parent)), _delay(delay), _parentEnded(std::move(parentEnded)),
      _shutdown(DeviceEvent::create())
{
    if (!_shutdown) throw std::system_error(errno, std::generic_category(), "shutdown event");
    // Started last, once the event is known to exist, because run() uses the members at once.
    _thread = std::thread([this] { run(); });
}

ParentWatch::~ParentWatch() { stop(); }

void ParentWatch::stop()
{
    // The lock makes a second caller wait until the first has joined; it then finds the thread not
    // joinable and returns.
    std::lock_guard lock(_joinMutex);
    if (!_thread.joinable()) return;
    // Must come before the join, since a thread in an endless wait would otherwise never finish.
    _shutdown->set();
    _thread.join();
}

void ParentWatch::run()
{
    VL_LOG_PLAIN(LogLevel::INFO, L"enter watchdog");
    const int fd = _parent.handle ? _parent.handle->pollFd() : -1;
    DbgPrint("handle check : %u\n", _parent.handle ? static_cast<std::uint32_t>(_parent.handle->pid()) : 0u);

    // The wait takes an int, so a longer delay is capped at INT32_MAX instead of wrapping to a
    // negative value.
    const int delayMs = static_cast<int>(std::min<long long>(_delay.count(), INT32_MAX));
    // The delay is spent waiting on the event rather than sleeping, so stop() need not sit it out.
    if (_shutdown->wait(delayMs) == DeviceEvent::WaitResult::Signalled) {
        VL_LOG_PLAIN(LogLevel::INFO, L"Got hShutDown Event");
    } else if (!_parent.named) {
        // Nothing to watch: only the shutdown request ends the watch.
        if (_shutdown->wait(-1) == DeviceEvent::WaitResult::Signalled)
            VL_LOG_PLAIN(LogLevel::INFO, L"Got hShutDown Event");
        else
            DbgPrint("wait error : %u, ErrorCode=%u\n", 0u, static_cast<std::uint32_t>(errno));
    } else if (!_parent.handle) {
        VL_LOG_PLAIN(LogLevel::INFO, L"parent died");
        _parentEnded();
    } else {
        // A parent that ended during the delay is still noticed, because a pidfd stays readable
        // after its process has ended.
        switch (_shutdown->waitOr(fd, -1)) {
        case DeviceEvent::PairWait::Signalled:
            VL_LOG_PLAIN(LogLevel::INFO, L"Got hShutDown Event");
            break;
        case DeviceEvent::PairWait::OtherReady:
            VL_LOG_PLAIN(LogLevel::INFO, L"parent died");
            _parentEnded();
            break;
        default:
            DbgPrint("wait error : %u, ErrorCode=%u\n", 1u, static_cast<std::uint32_t>(errno));
            break;
        }
    }
    // Released only after the waits, as fd belongs to this handle.
    _parent.handle.reset();
    DbgPrint("leaving watchdog\n");
}

}  // namespace VL::Chimebox
