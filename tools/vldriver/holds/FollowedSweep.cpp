/*
 * Reads the stat of each followed process on a worker thread, gathers those that cannot be read or
 * carry another start time, and leaves them under the mutex for take(), waking the poll loop
 * through an eventfd.
 */
#include "FollowedSweep.h"

#include <cerrno>
#include <utility>

#include "Listener.h"
#include "ProcessFacts.h"

namespace VlDriver {

bool FollowedSweep::start(std::string& error) {
    _wake = VL::Platform::WakeFd::make();
    if (!_wake.valid()) error = "eventfd: " + describeErrno(errno);
    return _wake.valid();
}

void FollowedSweep::sweep(std::vector<Followed> followed) {
    {
        std::lock_guard lock(_mutex);
        if (_running) return;
        _running = true;
    }
    // With _running false the last worker has finished its list, so this waits only for its exit.
    // Assigning over a joinable std::thread would end the program.
    if (_thread.joinable()) _thread.join();
    _thread = std::thread([this, followed = std::move(followed)] {
        std::vector<Followed> gone;
        for (const Followed& one : followed) {
            std::uint32_t parent = 0;
            std::uint64_t startTime = 0;
            if (!readProcessStat(one.pid, parent, startTime) || startTime != one.startTime) gone.push_back(one);
        }
        std::lock_guard lock(_mutex);
        _gone.insert(_gone.end(), gone.begin(), gone.end());
        _running = false;
        _wake.signal();
    });
}

std::vector<FollowedSweep::Followed> FollowedSweep::take() {
    std::lock_guard lock(_mutex);
    _wake.drain();
    return std::exchange(_gone, {});
}

void FollowedSweep::stop() {
    if (_thread.joinable()) _thread.join();
}

}  // namespace VlDriver
