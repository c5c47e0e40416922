#include "JoinedAnswer.h"

namespace VlDriver {

void JoinedAnswer::expect() {
    std::lock_guard lock(_mutex);
    ++_waiting;
}

void JoinedAnswer::verdict(bool block) {
    Answer answer;
    {
        std::lock_guard lock(_mutex);
        if (!_answer) return;
        if (_waiting > 0) --_waiting;
        if (!block && _waiting > 0) return;
        answer.swap(_answer);
    }
    // Outside the lock: the answer writes to the fanotify group.
    answer(block);
}

}  // namespace VlDriver
