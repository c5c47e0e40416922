#pragma once
// Four worker threads over one FIFO of tasks.
//
// stop() puts one stop marker per worker at the back of the queue and joins the workers, so
// every task queued before the stop still runs: no verdict is left waiting in the queue.
// Tasks queued while the pool is stopped run after the next start(). A task that throws is
// logged and the worker goes on with the next one.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace VL::ProcessProvider {

class ProcessProviderPool {
public:
    using Task = std::function<void()>;
    static constexpr std::size_t WORKER_COUNT = 4;

    ProcessProviderPool() = default;
    virtual ~ProcessProviderPool();
    ProcessProviderPool(const ProcessProviderPool&) = delete;
    ProcessProviderPool& operator=(const ProcessProviderPool&) = delete;

    // Starts the four workers unless they run. Throws std::system_error when a thread cannot
    // be made (the workers already made are stopped again).
    void start();
    // Runs what is queued, then stops and joins the workers. Nothing when stopped.
    void stop();
    // Appends a task and wakes one waiting worker.
    void enqueue(Task task);

    bool isStopped() const { return _stopped.load(); }
    std::size_t workerCount() const;
    std::size_t queuedCount() const;

protected:
    std::atomic<bool> _stopped{true};

private:
    struct Item {
        Task task;
        bool stopMarker = false;
    };

    Item dequeue();
    void workerLoop();
    void stopWorkers();

    std::mutex _lifecycleMutex;  // start and stop, one at a time
    mutable std::mutex _queueMutex;
    std::condition_variable _queueReady;
    std::deque<Item> _queue;
    std::vector<std::thread> _workers;
    std::atomic<std::size_t> _workerCount{0};
};

}  // namespace VL::ProcessProvider
