#pragma once
// One held open answered by several verdicts: a program start waits for its own verdict and
// for those of the objects it makes the loader load. The first block answers it at once (the
// start fails with EPERM); it is allowed once every verdict it waits for came and none blocked.
// The driver's own allows (deadline, no session) count as allows, as for any held start.
#include <cstddef>
#include <functional>

namespace VlDriver {

class JoinedAnswer {
public:
    using Answer = std::function<void(bool block)>;

    explicit JoinedAnswer(Answer answer) : _answer(std::move(answer)) {}

    // One more verdict to wait for (only before the answer is given).
    void expect() { ++_waiting; }
    // One of the verdicts came.
    void verdict(bool block);
    bool answered() const { return _answered; }

private:
    Answer _answer;
    std::size_t _waiting = 0;
    bool _answered = false;
};

}  // namespace VlDriver
