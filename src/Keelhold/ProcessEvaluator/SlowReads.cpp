#include "Keelhold/ProcessEvaluator/SlowReads.h"

#include <exception>

#include "Platform/Thread/ThreadName.h"

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessEvaluator {

namespace {

// A part that throws must not end the thread that serves the other starts.
template <class Part>
void runGuarded(const char* what, Part&& part)
{
    try {
        part();
    } catch (const std::exception& error) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"The %S of a slow image read failed: %S.", what,
               error.what());
    } catch (...) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"The %S of a slow image read failed.", what);
    }
}

}  // namespace

SlowReads& SlowReads::instance()
{
    static SlowReads* reads = new SlowReads(Threads);
    return *reads;
}

SlowReads::SlowReads(std::size_t threads) : _threadCount(threads)
{
    _watcher = std::thread([this] { watchLoop(); });
    for (std::size_t i = 0; i < threads; ++i) _threads.emplace_back([this] { readLoop(); });
}

SlowReads::~SlowReads()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _jobReady.notify_all();
    _watchChanged.notify_all();
    for (auto& t : _threads) t.join();
    _watcher.join();
}

bool SlowReads::submit(Clock::time_point deadline, Read read, Late late)
{
    auto ticket = std::make_shared<Ticket>();
    {
        std::lock_guard lock(_mutex);
        if (_stopping || _busy + _jobs.size() >= _threadCount) return false;
        const WatchKey key{deadline, ++_submitted};
        _jobs.push_back(Job{ticket, std::move(read), key});
        _watches.emplace(key, Watch{ticket, std::move(late)});
    }
    _jobReady.notify_one();
    _watchChanged.notify_one();
    return true;
}

std::size_t SlowReads::busy() const
{
    std::lock_guard lock(_mutex);
    return _busy + _jobs.size();
}

void SlowReads::readLoop()
{
    VL::Platform::setCurrentThreadName("vl-slowread");
    std::unique_lock lock(_mutex);
    for (;;) {
        _jobReady.wait(lock, [this] { return _stopping || !_jobs.empty(); });
        if (_stopping) return;
        Job job = std::move(_jobs.front());
        _jobs.pop_front();
        ++_busy;
        lock.unlock();
        runGuarded("read", [&] { job.read(*job.ticket); });
        const WatchKey key = job.watch;
        job = Job{};
        lock.lock();
        --_busy;
        // Read and answered: the late part (and the start's handles it holds) goes now.
        if (auto watch = _watches.find(key); watch != _watches.end()) {
            Watch done = std::move(watch->second);
            _watches.erase(watch);
            lock.unlock();
            done = Watch{};
            lock.lock();
        }
    }
}

void SlowReads::watchLoop()
{
    VL::Platform::setCurrentThreadName("vl-slowwatch");
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        if (_watches.empty()) {
            _watchChanged.wait(lock);
            continue;
        }
        const auto next = _watches.begin()->first.first;
        if (Clock::now() < next) {
            _watchChanged.wait_until(lock, next);
            continue;
        }
        Watch due = std::move(_watches.begin()->second);
        _watches.erase(_watches.begin());
        lock.unlock();
        if (due.ticket->claim()) runGuarded("late answer", due.late);
        due = Watch{};
        lock.lock();
    }
}

}  // namespace VL::ProcessEvaluator
