#include "NamespaceWait.h"

namespace VlDriver {

Responder NamespaceWait::settle(bool& block, bool& anyOpener) {
    Responder none;
    if (!_answer) return none;
    const bool refused = _unreachable || (_known && !*_known && _refuseWithout);
    if ((_block && *_block) || refused) {
        block = true;
        anyOpener = false;
    } else if (_block && _known) {
        block = false;
        // An allow the driver could not check the namespace for is not cached for others.
        anyOpener = _anyOpener && *_known;
    } else {
        return none;
    }
    none.swap(_answer);
    return none;
}

void NamespaceWait::verdict(bool block, bool anyOpener) {
    Responder answer;
    bool give = false, any = false;
    {
        std::lock_guard lock(_mutex);
        if (_block) return;
        _block = block;
        _anyOpener = anyOpener;
        answer = settle(give, any);
    }
    // Outside the lock: the answer writes to the fanotify group.
    if (answer) answer(give, any);
}

void NamespaceWait::table(bool known) { learn(known, false); }

void NamespaceWait::unreachable() { learn(false, true); }

void NamespaceWait::learn(bool known, bool unreachable) {
    Responder answer;
    bool give = false, any = false;
    {
        std::lock_guard lock(_mutex);
        if (_known) return;
        _known = known;
        _unreachable = unreachable;
        answer = settle(give, any);
    }
    if (answer) answer(give, any);
}

}  // namespace VlDriver
