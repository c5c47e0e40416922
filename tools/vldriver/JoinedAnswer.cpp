/*
 * Counts verdicts down and answers once, at the first block or the last allow.
 */
#include "JoinedAnswer.h"

namespace VlDriver {

void JoinedAnswer::verdict(bool block) {
    if (_answered) return;
    if (_waiting > 0) --_waiting;
    if (!block && _waiting > 0) return;
    _answered = true;
    _answer(block);
    _answer = nullptr;
}

}  // namespace VlDriver
