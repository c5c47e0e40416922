#pragma once
// Path and certificate patterns as compiled expressions (CompiledExpression), cached
// process-wide by the expanded text: the same rule expands differently per user, and compiling
// costs far more than matching. What compiled() hands out stays valid when the cache starts
// over.
#include <memory>
#include <string>

#include "Keelhold/PolicyEvaluator/CompiledExpression.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class RegexCache {
public:
    // Whole-text, case-insensitive match of `text` against `expression`.
    static RegexResult match(const std::wstring& text, const std::wstring& expression);
    static std::shared_ptr<const CompiledExpression> compiled(const std::wstring& expression);
    // Cached expressions now (for tests and benchmarks).
    static std::size_t size();
    static void clear();

    // Past this many entries the cache starts over: policies hold a few thousand patterns.
    static constexpr std::size_t kMaxEntries = 16384;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
