/*
 * Builds a tree of prefix characters and flattens it into arrays that lookups only read. add()
 * grows the tree in _building, whose nodes refer to each other by index; finish() has layOut()
 * copy it into _nodes, _edges and _ids and then drops it. Since a subtree's ids form one range of
 * _ids, a lookup that cannot go deeper takes the remaining candidates as a slice. Ids added after
 * a finish() start a new tree, and the next finish() replaces the earlier content.
 */
#include "Keelhold/PolicyEvaluator/PrefixIndex.h"

#include <algorithm>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

void PrefixIndex::add(const std::wstring& prefix, std::uint32_t id)
{
    if (_building.empty()) {
        _building.emplace_back();
    }
    std::uint32_t at = 0;
    const std::size_t held = std::min(prefix.size(), kMaxDepth);
    for (std::size_t k = 0; k < held; ++k) {
        const wchar_t c = prefix[k];
        const auto it = _building[at].children.find(c);
        if (it != _building[at].children.end()) {
            at = it->second;
            continue;
        }
        const auto next = static_cast<std::uint32_t>(_building.size());
        // The edge is stored before the vector grows: emplace_back may move all nodes, so they are
        // reached by index and no reference is held across it.
        _building[at].children.emplace(c, next);
        _building.emplace_back();
        at = next;
    }
    (held == prefix.size() ? _building[at].ids : _building[at].longer).push_back(id);
}

void PrefixIndex::finish()
{
    // With nothing added, _nodes stays empty, which forEachCandidate takes as no candidates.
    _nodes.clear();
    _edges.clear();
    _ids.clear();
    if (!_building.empty()) {
        layOut();
    }
    _building.clear();
    _building.shrink_to_fit();
}

// Depth first, so each subtree's nodes and ids lie together (a node's own ids, then those whose
// prefix runs on past it, then its children's). Without recursion, though the depth is bounded.
void PrefixIndex::layOut()
{
    const std::size_t count = _building.size();
    // A child is always added after its parent, so one backward pass totals every subtree.
    std::vector<std::uint32_t> subtreeIds(count);
    for (std::size_t b = count; b-- > 0;) {
        std::size_t total = _building[b].ids.size() + _building[b].longer.size();
        for (const auto& [c, next] : _building[b].children) {
            total += subtreeIds[next];
        }
        subtreeIds[b] = static_cast<std::uint32_t>(total);
    }
    // Preorder, children in character order.
    std::vector<std::uint32_t> order;
    order.reserve(count);
    std::vector<std::uint32_t> position(count);
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
        const std::uint32_t b = pending.back();
        pending.pop_back();
        position[b] = static_cast<std::uint32_t>(order.size());
        order.push_back(b);
        const auto& children = _building[b].children;
        // Pushed in reverse, so that the stack hands back the smallest character first.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            pending.push_back(it->second);
        }
    }
    _nodes.resize(count);
    for (const std::uint32_t b : order) {
        Node& node = _nodes[position[b]];
        node.idsBegin = static_cast<std::uint32_t>(_ids.size());
        _ids.insert(_ids.end(), _building[b].ids.begin(), _building[b].ids.end());
        node.ownEnd = static_cast<std::uint32_t>(_ids.size());
        _ids.insert(_ids.end(), _building[b].longer.begin(), _building[b].longer.end());
        // For "ab" with id 1 and "ac" with id 2, _ids is {1, 2}: the node for "a" gets idsBegin 0,
        // ownEnd 0 and idsEnd 2, its children the ranges 0 to 1 and 1 to 2.
        node.idsEnd = node.idsBegin + subtreeIds[b];
        node.edgesBegin = static_cast<std::uint32_t>(_edges.size());
        for (const auto& [c, next] : _building[b].children) {
            // Edges carry final positions, so the preorder pass must have placed every node before
            // this loop.
            _edges.emplace_back(c, position[next]);
        }
        node.edgesEnd = static_cast<std::uint32_t>(_edges.size());
    }
}

std::uint32_t PrefixIndex::child(const Node& node, wchar_t c) const
{
    for (std::uint32_t e = node.edgesBegin; e < node.edgesEnd; ++e) {
        if (_edges[e].first == c) {
            return _edges[e].second;
        }
    }
    return 0;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
