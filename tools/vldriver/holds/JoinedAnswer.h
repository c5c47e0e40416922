#pragma once
// One held open answered by several verdicts: a program start waits for its own verdict and
// for those of the objects it makes the loader load. The first block answers it at once (the
// start fails with EPERM); it is allowed once every verdict it waits for came and none blocked.
// The driver's own allows (deadline, no session) count as allows, as for any held start.
// Thread-safe: a search thread may give its part while the poll loop gives the others.
#include <cstddef>
#include <functional>
#include <mutex>

namespace VlDriver {

class JoinedAnswer {
public:
    using Answer = std::function<void(bool block)>;

    explicit JoinedAnswer(Answer answer) : _answer(std::move(answer)) {}

    // One more verdict to wait for (only before the answer is given).
    void expect();
    // One of the verdicts came.
    void verdict(bool block);

private:
    std::mutex _mutex;
    Answer _answer;  // empty once given
    std::size_t _waiting = 0;
};

}  // namespace VlDriver
