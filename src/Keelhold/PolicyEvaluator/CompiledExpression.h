#pragma once
// One path or certificate pattern compiled (Perl syntax, so \Q...\E quoting works; case
// ignored; the whole text must match), with the literal text every whole match must begin and
// end with, so most texts are turned away without running the expression. A pattern that does
// not compile, or whose matching gets too complex, is an error result carrying the library's
// text, never an exception. A match is bounded by kMaxMatchSteps steps of our own
// (StepLimitedIterator): past them the pattern counts as invalid for that decision, so a
// server's pathological pattern never holds a worker. Immutable once built but for the
// once-per-pattern warning flag: shared by every thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/regex.hpp>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

struct RegexResult {
    bool matched = false;
    bool failed = false;     // the expression is invalid or too complex
    std::string error;       // the library's text when failed
    bool report = true;      // false for a repeat of a warning already given for this pattern
};

class CompiledExpression {
public:
    explicit CompiledExpression(std::wstring expression);

    // Whole-text, case-insensitive match; texts that mayMatch turns away are not run.
    RegexResult match(const std::wstring& text) const;
    // False only when no whole match of `text` is possible.
    bool mayMatch(const std::wstring& text) const;
    // The same for a text whose beginning PrefixIndex has already held against prefix().
    bool mayMatchPastPrefix(const std::wstring& text) const;

    const std::wstring& text() const { return _text; }
    bool valid() const { return _expression != nullptr; }
    const std::string& error() const { return _error; }
    // Literal text every whole match begins / ends with, lower-case ASCII (empty when none is
    // known): a text whose ASCII letters fold to other ones cannot match.
    const std::wstring& prefix() const { return _prefix; }
    const std::wstring& suffix() const { return _suffix; }

    // Far above what a path or a signer's name takes with a sane pattern (a few thousand),
    // and a few tens of milliseconds of a worker at most.
    static constexpr std::uint64_t kMaxMatchSteps = 2'000'000;

private:
    std::wstring _text;
    std::unique_ptr<boost::wregex> _expression;  // null when it did not compile
    std::string _error;
    std::wstring _prefix;
    std::wstring _suffix;
    mutable std::atomic<bool> _exhaustionReported{false};
};

// The case folding of prefix() and suffix(): ASCII letters only.
inline bool isAsciiChar(wchar_t c) { return c >= 0 && c < 0x80; }
inline wchar_t foldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
