#include "Keelhold/PolicyEvaluator/PrefixIndex.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

void PrefixIndex::add(const std::wstring& prefix, std::uint32_t id)
{
    if (_building.empty()) {
        _building.emplace_back();
    }
    std::uint32_t at = 0;
    for (const wchar_t c : prefix) {
        const auto it = _building[at].children.find(c);
        if (it != _building[at].children.end()) {
            at = it->second;
            continue;
        }
        const auto next = static_cast<std::uint32_t>(_building.size());
        _building[at].children.emplace(c, next);
        _building.emplace_back();
        at = next;
    }
    _building[at].ids.push_back(id);
}

void PrefixIndex::finish()
{
    _nodes.clear();
    _edges.clear();
    _ids.clear();
    if (!_building.empty()) {
        layOut(0);
    }
    _building.clear();
    _building.shrink_to_fit();
}

// Depth first, so each subtree's ids lie together.
std::uint32_t PrefixIndex::layOut(std::uint32_t building)
{
    const auto at = static_cast<std::uint32_t>(_nodes.size());
    _nodes.emplace_back();
    _nodes[at].idsBegin = static_cast<std::uint32_t>(_ids.size());
    _ids.insert(_ids.end(), _building[building].ids.begin(), _building[building].ids.end());
    _nodes[at].ownEnd = static_cast<std::uint32_t>(_ids.size());
    std::vector<std::pair<wchar_t, std::uint32_t>> children;
    for (const auto& [c, next] : _building[building].children) {
        children.emplace_back(c, layOut(next));
    }
    _nodes[at].idsEnd = static_cast<std::uint32_t>(_ids.size());
    _nodes[at].edgesBegin = static_cast<std::uint32_t>(_edges.size());
    _edges.insert(_edges.end(), children.begin(), children.end());
    _nodes[at].edgesEnd = static_cast<std::uint32_t>(_edges.size());
    return at;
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
