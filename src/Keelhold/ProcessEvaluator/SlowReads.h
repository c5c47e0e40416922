#pragma once
// The reads of images that may take long or block (large files, network and FUSE file
// systems), off the evaluation pool: the pool's four workers go on with other starts while a
// start's image is read here, and the reading thread finishes that start's evaluation itself.
//
// Bounded on both sides and fair between users: a few threads, each reading one image at a
// time, so no user's files take more than that many cores; each user's starts wait in a queue
// of their own, and the threads serve the users in turn, each user on one thread at most, so
// one user's slow files always leave a thread to another user's start. A start that finds its
// user's queue full is not queued (its caller judges it at once). A start that no thread
// reached by its budget is answered by the watchdog (its VerdictTicket), and skipped here. The
// threads are named "vl-slowread".
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Keelhold/ProcessProvider/VerdictTicket.h"

namespace VL::ProcessEvaluator {

class SlowReads {
public:
    using Ticket = VL::ProcessProvider::VerdictTicket;
    // Answers through the request's guarded callback, which claims the ticket.
    using Read = std::function<void()>;

    static constexpr std::size_t Threads = 2;
    static constexpr std::size_t QueuedPerUser = 4;

    // The service's facility (made on first use, never destroyed: its threads may be blocked
    // in a read at exit).
    static SlowReads& instance();

    explicit SlowReads(std::size_t threads);
    ~SlowReads();
    SlowReads(const SlowReads&) = delete;
    SlowReads& operator=(const SlowReads&) = delete;

    // Queues `read` for `uid`'s turn. False, with nothing run, when that user's queue is full.
    bool submit(uid_t uid, std::shared_ptr<Ticket> ticket, Read read);

    // Reads running or queued.
    std::size_t busy() const;

private:
    struct Job {
        std::shared_ptr<Ticket> ticket;
        Read read;
    };
    struct User {
        std::deque<Job> queue;
        std::size_t reading = 0;
    };

    void readLoop();
    // Under the lock: the next user in turn with a queued start and no read running.
    std::map<uid_t, User>::iterator nextInTurn();

    mutable std::mutex _mutex;
    std::condition_variable _jobReady;
    std::map<uid_t, User> _users;
    uid_t _lastServed = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

}  // namespace VL::ProcessEvaluator
