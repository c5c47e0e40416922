#pragma once
// Ids by the literal prefix of their expression (CompiledExpression::prefix(): lower-case
// ASCII), so a decision finds the few expressions a path may match without trying each one.
// For a text it names every id whose prefix the text may begin with under the expressions'
// case folding: an ASCII character of the text folds to lower case; a character outside ASCII
// could fold to anything, so from there on every longer prefix is a candidate too. Ids with an
// empty prefix are candidates for every text. Only the first kMaxDepth characters of a prefix
// are held (the server may send patterns of any length, and each held character is a node):
// an id with a longer prefix is a candidate for every text that begins with those.
//
// Built once (add..., then finish), then read by any number of threads.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Keelhold/PolicyEvaluator/CompiledExpression.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class PrefixIndex {
public:
    void add(const std::wstring& prefix, std::uint32_t id);
    void finish();

    static constexpr std::size_t kMaxDepth = 256;

    // Calls fn(id, whole) for each candidate of `text` (an id at most once); `whole` tells
    // that the text begins with the id's whole prefix, as the expressions compare it (false
    // past a character outside ASCII, whose folding the library decides, and for a prefix
    // longer than the index holds).
    template <class Fn>
    void forEachCandidate(const std::wstring& text, Fn&& fn) const
    {
        if (_nodes.empty()) {
            return;
        }
        std::uint32_t at = 0;
        for (std::size_t k = 0;; ++k) {
            const Node& node = _nodes[at];
            for (std::uint32_t i = node.idsBegin; i < node.ownEnd; ++i) {
                fn(_ids[i], true);
            }
            if (k == text.size()) {
                return;
            }
            if (k == kMaxDepth) {
                for (std::uint32_t i = node.ownEnd; i < node.idsEnd; ++i) {
                    fn(_ids[i], false);
                }
                return;
            }
            const wchar_t c = text[k];
            if (!isAsciiChar(c)) {
                for (std::uint32_t i = node.ownEnd; i < node.idsEnd; ++i) {
                    fn(_ids[i], false);
                }
                return;
            }
            const std::uint32_t next = child(node, foldAscii(c));
            if (next == 0) {
                return;
            }
            at = next;
        }
    }

private:
    struct Node {
        std::uint32_t edgesBegin = 0;
        std::uint32_t edgesEnd = 0;
        std::uint32_t idsBegin = 0;  // own ids first, then longer prefixes', then the subtree's
        std::uint32_t ownEnd = 0;
        std::uint32_t idsEnd = 0;
    };
    struct Building {
        std::map<wchar_t, std::uint32_t> children;
        std::vector<std::uint32_t> ids;
        std::vector<std::uint32_t> longer;  // at kMaxDepth: ids whose prefix runs on
    };

    // The child of `node` along `c`, 0 (the root, never a child) when none.
    std::uint32_t child(const Node& node, wchar_t c) const;
    void layOut();

    std::vector<Building> _building;
    std::vector<Node> _nodes;
    std::vector<std::pair<wchar_t, std::uint32_t>> _edges;
    std::vector<std::uint32_t> _ids;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
