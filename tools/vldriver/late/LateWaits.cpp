/*
 * Holds back the module opens of a process until its late start is judged: wrap adds a callback to
 * the pid's entry, and decided takes the entry out and runs them.
 */
#include "LateWaits.h"

#include "JoinedAnswer.h"

namespace VlDriver {

void LateWaits::awaiting(std::uint32_t pid) { _waiting.try_emplace(pid); }

void LateWaits::decided(std::uint32_t pid, bool block) {
    const auto it = _waiting.find(pid);
    if (it == _waiting.end()) return;
    // Moved out and erased first, so a callback that comes back into this class finds no entry and
    // disturbs no iterator in use.
    auto waiting = std::move(it->second);
    _waiting.erase(it);
    for (auto& wait : waiting) wait(block);
}

Responder LateWaits::wrap(std::uint32_t pid, Responder responder, const ProcessTree* tree) {
    if (_waiting.empty()) return responder;
    auto it = _waiting.find(pid);
    for (int up = 0; it == _waiting.end() && tree && up < MaxAncestors; ++up) {
        pid = tree->parentOf(pid);
        if (pid == 0) break;
        it = _waiting.find(pid);
    }
    if (it == _waiting.end()) return responder;
    auto joined = std::make_shared<JoinedAnswer>([responder = std::move(responder)](bool block) { responder(block, false); });
    joined->expect();  // the open's own verdict
    joined->expect();  // the late start's
    it->second.push_back([joined](bool block) { joined->verdict(block); });
    return [joined](bool block, bool) { joined->verdict(block); };
}

}  // namespace VlDriver
