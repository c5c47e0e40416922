#pragma once
// Work about a user's processes that the user can make slow (their namespace's table of
// thousands of mounts, /proc files of their thousands of threads), on a lane of that user's
// own: one thread per user with work, ended when it has none, so one user's slow work holds up
// only their own. At most MaxLanes at once, and at most a cap of jobs queued or running per
// user (root's a larger one); past either a job is refused and the caller decides what that
// costs its user.
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace VlDriver {

class UserLanes {
public:
    static constexpr std::size_t MaxLanes = 1024;

    UserLanes(std::size_t perUser, std::size_t rootPerUser) : _perUser(perUser), _rootPerUser(rootPerUser) {}
    ~UserLanes() { stop(); }
    UserLanes(const UserLanes&) = delete;
    UserLanes& operator=(const UserLanes&) = delete;

    // False when `user` has their cap of jobs, or every lane is taken (or the lanes stopped).
    bool post(uid_t user, std::function<void()> job);
    // Queued jobs are dropped; waits for the running ones.
    void stop();
    std::size_t lanes() const;

private:
    struct Lane {
        std::deque<std::function<void()>> jobs;
        bool thread = false;  // its thread runs
        bool busy = false;    // in a job
    };
    void run(uid_t user);

    const std::size_t _perUser;
    const std::size_t _rootPerUser;
    mutable std::mutex _mutex;
    std::condition_variable _done;
    std::map<uid_t, Lane> _lanes;
    std::size_t _threads = 0;
    bool _stopping = false;
};

}  // namespace VlDriver
