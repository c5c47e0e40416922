#include "Keelhold/PolicyEvaluator/CompiledExpression.h"

#include "Keelhold/PolicyEvaluator/StepLimitedIterator.h"

#include <vector>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

struct Bounds {
    std::wstring prefix;
    std::wstring suffix;
};



bool isAscii(wchar_t c) { return isAsciiChar(c); }
bool isAsciiAlnum(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// One atom of an expression: a literal character (or not), and whether a repeat follows it.
struct Atom {
    bool literal = false;
    wchar_t ch = 0;
    bool repeated = false;
};

// The end of the bracket expression opening at `at`, or npos.
std::size_t classEnd(const std::wstring& e, std::size_t at)
{
    std::size_t j = at + 1;
    if (j < e.size() && e[j] == L'^') {
        ++j;
    }
    if (j < e.size() && e[j] == L']') {
        ++j;
    }
    while (j < e.size()) {
        if (e[j] == L'\\') {
            j += 2;
        } else if (e[j] == L'[' && j + 1 < e.size() && (e[j + 1] == L':' || e[j + 1] == L'.' || e[j + 1] == L'=')) {
            const std::size_t close = e.find(std::wstring{e[j + 1], L']'}, j + 2);
            if (close == std::wstring::npos) {
                return std::wstring::npos;
            }
            j = close + 2;
        } else if (e[j] == L']') {
            return j;
        } else {
            ++j;
        }
    }
    return std::wstring::npos;
}

// Reads a repeat at `i` ("*", "+", "?", "{n}", "{n,}", "{n,m}", each maybe lazy or possessive)
// onto the last atom. False when what stands there cannot be read safely.
bool readRepeat(const std::wstring& e, std::size_t& i, std::vector<Atom>& atoms, int& repeats)
{
    if (i >= e.size() || (e[i] != L'*' && e[i] != L'+' && e[i] != L'?' && e[i] != L'{')) {
        return true;
    }
    if (atoms.empty()) {
        return false;
    }
    if (e[i] == L'{') {
        std::size_t j = i + 1;
        const std::size_t digits = j;
        while (j < e.size() && e[j] >= L'0' && e[j] <= L'9') {
            ++j;
        }
        if (j == digits) {
            return false;
        }
        if (j < e.size() && e[j] == L',') {
            ++j;
            while (j < e.size() && e[j] >= L'0' && e[j] <= L'9') {
                ++j;
            }
        }
        if (j >= e.size() || e[j] != L'}') {
            return false;
        }
        i = j + 1;
    } else {
        ++i;
    }
    if (i < e.size() && (e[i] == L'?' || e[i] == L'+')) {
        ++i;
    }
    if (i < e.size() && (e[i] == L'*' || e[i] == L'+' || e[i] == L'?' || e[i] == L'{')) {
        return false;
    }
    atoms.back().repeated = true;
    ++repeats;
    return true;
}

// The literal bounds of an expression that compiled. Only a plain sequence of literals, quotes,
// escaped punctuation, ".", classes, class escapes and single-atom repeats is read; anything
// else (groups, alternation, anchors, other escapes) ends the reading, keeping only the prefix
// before it, and an expression holding "|" anywhere gets no bounds. The suffix is kept only
// for at most two repeats, so turning a text away never hides a too-complex match.
Bounds boundsOf(const std::wstring& e)
{
    Bounds bounds;
    if (e.find(L'|') != std::wstring::npos) {
        return bounds;
    }
    std::vector<Atom> atoms;
    int repeats = 0;
    bool complete = true;
    std::size_t i = 0;
    while (i < e.size() && complete) {
        const wchar_t c = e[i];
        if (c == L'\\') {
            if (i + 1 >= e.size()) {
                complete = false;
                break;
            }
            const wchar_t n = e[i + 1];
            if (n == L'Q') {
                const std::size_t close = e.find(L"\\E", i + 2);
                const std::size_t end = close == std::wstring::npos ? e.size() : close;
                for (std::size_t k = i + 2; k < end; ++k) {
                    atoms.push_back(Atom{true, e[k], false});
                }
                i = close == std::wstring::npos ? e.size() : close + 2;
            } else if (isAscii(n) && !isAsciiAlnum(n)) {
                atoms.push_back(Atom{true, n, false});
                i += 2;
            } else if (n == L'd' || n == L'D' || n == L'w' || n == L'W' || n == L's' || n == L'S') {
                atoms.push_back(Atom{});
                i += 2;
            } else {
                complete = false;
                break;
            }
        } else if (c == L'.') {
            atoms.push_back(Atom{});
            ++i;
        } else if (c == L'[') {
            const std::size_t end = classEnd(e, i);
            if (end == std::wstring::npos) {
                complete = false;
                break;
            }
            atoms.push_back(Atom{});
            i = end + 1;
        } else if (c == L'*' || c == L'+' || c == L'?' || c == L'{' || c == L'(' || c == L')' || c == L'^' ||
                   c == L'$') {
            complete = false;
            break;
        } else {
            atoms.push_back(Atom{true, c, false});
            ++i;
        }
        complete = readRepeat(e, i, atoms, repeats);
    }
    if (!complete && !atoms.empty()) {
        atoms.pop_back();  // what ended the reading may act on the last atom
    }
    auto plain = [](const Atom& a) { return a.literal && !a.repeated && isAscii(a.ch); };
    std::size_t front = 0;
    while (front < atoms.size() && plain(atoms[front])) {
        bounds.prefix += foldAscii(atoms[front++].ch);
    }
    if (complete && repeats <= 2) {
        std::size_t back = atoms.size();
        while (back > front && plain(atoms[back - 1])) {
            --back;
        }
        for (std::size_t k = back; k < atoms.size(); ++k) {
            bounds.suffix += foldAscii(atoms[k].ch);
        }
    }
    return bounds;
}

// False only when no whole match is possible; a non-ASCII character of the text is left to
// the library (its case rules may pair it with an ASCII letter).
bool sameFolded(const std::wstring& literal, const std::wstring& text, std::size_t at)
{
    for (std::size_t k = 0; k < literal.size(); ++k) {
        const wchar_t t = text[at + k];
        if (!isAscii(t)) {
            return true;
        }
        if (foldAscii(t) != literal[k]) {
            return false;
        }
    }
    return true;
}

// The same test for the literal the text must end with, compared from the end, where texts
// that share a long beginning differ. Each literal takes one character of the text, so any
// ASCII character of the text that folds to another one rules the match out.
bool sameFoldedSuffix(const std::wstring& literal, const std::wstring& text)
{
    const std::size_t at = text.size() - literal.size();
    for (std::size_t k = literal.size(); k-- > 0;) {
        const wchar_t t = text[at + k];
        if (isAscii(t) && foldAscii(t) != literal[k]) {
            return false;
        }
    }
    return true;
}

}  // namespace

CompiledExpression::CompiledExpression(std::wstring expression) : _text(std::move(expression))
{
    try {
        _expression = std::make_unique<boost::wregex>(_text, boost::regex::perl | boost::regex::icase);
        Bounds bounds = boundsOf(_text);
        _prefix = std::move(bounds.prefix);
        _suffix = std::move(bounds.suffix);
    } catch (const std::exception& e) {
        _expression.reset();
        _error = e.what();
    }
}

bool CompiledExpression::mayMatchPastPrefix(const std::wstring& text) const
{
    return text.size() >= _prefix.size() + _suffix.size() && sameFoldedSuffix(_suffix, text);
}

bool CompiledExpression::mayMatch(const std::wstring& text) const
{
    if (text.size() < _prefix.size() + _suffix.size()) {
        return false;  // each literal takes one character
    }
    return sameFolded(_prefix, text, 0) && sameFoldedSuffix(_suffix, text);
}

RegexResult CompiledExpression::match(const std::wstring& text) const
{
    RegexResult result;
    if (!_expression) {
        result.failed = true;
        result.error = _error;
        return result;
    }
    if (!mayMatch(text)) {
        return result;
    }
    try {
        StepBudget budget(kMaxMatchSteps);
        const StepLimitedIterator first(text.data(), &budget);
        const StepLimitedIterator last(text.data() + text.size(), &budget);
        result.matched = boost::regex_match(first, last, *_expression);
    } catch (const StepLimitReached& e) {
        result.failed = true;
        result.error = e.what();
        result.report = !_exhaustionReported.exchange(true);
    } catch (const std::exception& e) {
        result.matched = false;
        result.failed = true;
        result.error = e.what();
    }
    return result;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
