#include "Keelhold/ProcessProvider/ProcessProviderPool.h"

#include <exception>

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessProvider {

ProcessProviderPool::~ProcessProviderPool() { stop(); }

void ProcessProviderPool::start() {
    std::lock_guard lifecycle(_lifecycleMutex);
    if (!_workers.empty()) return;
    _stopped = false;
    try {
        for (std::size_t i = 0; i < WORKER_COUNT; ++i) {
            _workers.emplace_back(&ProcessProviderPool::workerLoop, this);
            _workerCount = _workers.size();
        }
    } catch (...) {
        _stopped = true;
        stopWorkers();
        throw;
    }
}

void ProcessProviderPool::stop() {
    std::lock_guard lifecycle(_lifecycleMutex);
    if (_workers.empty()) return;
    _stopped = true;
    stopWorkers();
    waitForHolds();
}

std::shared_ptr<void> ProcessProviderPool::hold() {
    struct Release {
        explicit Release(std::shared_ptr<Holds> h) : holds(std::move(h)) {}
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        std::shared_ptr<Holds> holds;
        ~Release() {
            {
                std::lock_guard lock(holds->mutex);
                --holds->count;
            }
            holds->released.notify_all();
        }
    };
    {
        std::lock_guard lock(_holds->mutex);
        ++_holds->count;
    }
    return std::make_shared<Release>(_holds);
}

void ProcessProviderPool::waitForHolds() {
    std::unique_lock lock(_holds->mutex);
    if (_holds->released.wait_for(lock, HoldWait, [this] { return _holds->count == 0; })) return;
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::GENERAL,
           L"The work pool stops while %u requests are still read off its workers.",
           static_cast<unsigned>(_holds->count));
}

void ProcessProviderPool::stopWorkers() {
    {
        std::lock_guard lock(_queueMutex);
        for (std::size_t i = 0; i < _workers.size(); ++i) _queue.push_back(Item{Task{}, true});
    }
    _queueReady.notify_all();
    for (auto& worker : _workers) worker.join();
    _workers.clear();
    _workerCount = 0;
}

void ProcessProviderPool::enqueue(Task task) {
    {
        std::lock_guard lock(_queueMutex);
        _queue.push_back(Item{std::move(task), false});
    }
    _queueReady.notify_one();
}

ProcessProviderPool::Item ProcessProviderPool::dequeue() {
    std::unique_lock lock(_queueMutex);
    _queueReady.wait(lock, [this] { return !_queue.empty(); });
    Item item = std::move(_queue.front());
    _queue.pop_front();
    return item;
}

void ProcessProviderPool::workerLoop() {
    // Each worker leaves at the first stop marker it takes, so the markers queued by stop()
    // end exactly the workers that stop() joins.
    for (;;) {
        Item item = dequeue();
        if (item.stopMarker) return;
        try {
            item.task();
        } catch (const std::exception& error) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
                   L"A work pool task failed: %S", error.what());
        } catch (...) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL,
                   L"A work pool task failed with an unknown error.");
        }
    }
}

std::size_t ProcessProviderPool::workerCount() const { return _workerCount.load(); }

std::size_t ProcessProviderPool::queuedCount() const {
    std::lock_guard lock(_queueMutex);
    return _queue.size();
}

}  // namespace VL::ProcessProvider
