#pragma once
// Path and certificate patterns as compiled expressions (Perl syntax, so \Q...\E quoting works;
// case ignored; the whole text must match), cached process-wide by the expanded text: the
// same rule expands differently per user, and compiling costs far more than matching.
// A pattern that does not compile, or whose matching gets too complex, is an error result
// carrying the library's text, never an exception.
#include <string>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

struct RegexResult {
    bool matched = false;
    bool failed = false;     // the expression is invalid or too complex
    std::string error;       // the library's text when failed
};

class RegexCache {
public:
    // Whole-text, case-insensitive match of `text` against `expression`.
    static RegexResult match(const std::wstring& text, const std::wstring& expression);
    // Cached expressions now (for tests and benchmarks).
    static std::size_t size();
    static void clear();

    // Past this many entries the cache starts over: policies hold a few thousand patterns.
    static constexpr std::size_t kMaxEntries = 16384;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
