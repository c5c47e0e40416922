#pragma once
// The reads of images that may take long or block (large files, network and FUSE file
// systems), off the evaluation pool: the pool's four workers go on with other starts while a
// start's image is read here, and the reading thread finishes that start's evaluation itself.
//
// Bounded on both sides: a few threads, each reading one image at a time, so no user's files
// can take more than that many cores; a start that finds every thread busy is not queued (its
// caller judges it at once). Each job carries its start's deadline: when the read has not
// claimed the start by then (a read that blocks in the kernel cannot look at the clock), the
// watch thread claims it and runs the job's late part instead. Exactly one of the two parts
// answers the start. The threads are named "vl-slowread" and "vl-slowwatch".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace VL::ProcessEvaluator {

class SlowReads {
public:
    using Clock = std::chrono::steady_clock;

    // Who answers the start: the first to claim.
    class Ticket {
    public:
        bool claim() { return !_claimed.exchange(true); }

    private:
        std::atomic<bool> _claimed{false};
    };
    using Read = std::function<void(Ticket&)>;  // claims before it answers
    using Late = std::function<void()>;

    static constexpr std::size_t Threads = 2;

    // The service's facility (made on first use, never destroyed: its threads may be blocked
    // in a read at exit).
    static SlowReads& instance();

    explicit SlowReads(std::size_t threads);
    ~SlowReads();
    SlowReads(const SlowReads&) = delete;
    SlowReads& operator=(const SlowReads&) = delete;

    // Runs `read` on an idle thread; `late` on the watch thread at `deadline` unless `read`
    // claimed first. False, with nothing run, when no thread is idle.
    bool submit(Clock::time_point deadline, Read read, Late late);

    std::size_t busy() const;

private:
    // A watch by its deadline, then by the order of the jobs.
    using WatchKey = std::pair<Clock::time_point, std::uint64_t>;
    struct Job {
        std::shared_ptr<Ticket> ticket;
        Read read;
        WatchKey watch;
    };
    struct Watch {
        std::shared_ptr<Ticket> ticket;
        Late late;
    };

    void readLoop();
    void watchLoop();

    mutable std::mutex _mutex;
    std::condition_variable _jobReady;
    std::condition_variable _watchChanged;
    std::deque<Job> _jobs;
    std::map<WatchKey, Watch> _watches;
    std::uint64_t _submitted = 0;
    std::size_t _busy = 0;  // threads running a job
    std::size_t _threadCount = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
    std::thread _watcher;
};

}  // namespace VL::ProcessEvaluator
