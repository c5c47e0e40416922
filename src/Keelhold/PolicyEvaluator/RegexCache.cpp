#include "Keelhold/PolicyEvaluator/RegexCache.h"

#include <boost/regex.hpp>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

// Literal text every whole match must begin and end with, in lower case (ASCII letters only).
struct Bounds {
    std::wstring prefix;
    std::wstring suffix;
};

struct Compiled {
    std::unique_ptr<boost::wregex> expression;  // null when it did not compile
    std::string error;
    Bounds bounds;
};

bool isAscii(wchar_t c) { return c >= 0 && c < 0x80; }
wchar_t foldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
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

bool mayMatch(const Bounds& b, const std::wstring& text)
{
    if (text.size() < b.prefix.size() + b.suffix.size()) {
        return false;  // each literal takes one character
    }
    return sameFolded(b.prefix, text, 0) && sameFolded(b.suffix, text, text.size() - b.suffix.size());
}

struct Cache {
    std::shared_mutex mutex;
    std::unordered_map<std::wstring, std::shared_ptr<const Compiled>> entries;
};

Cache& cache()
{
    static Cache c;
    return c;
}

std::shared_ptr<const Compiled> compile(const std::wstring& expression)
{
    auto out = std::make_shared<Compiled>();
    try {
        out->expression = std::make_unique<boost::wregex>(expression, boost::regex::perl | boost::regex::icase);
        out->bounds = boundsOf(expression);
    } catch (const std::exception& e) {
        out->expression.reset();
        out->error = e.what();
    }
    return out;
}

std::shared_ptr<const Compiled> lookup(const std::wstring& expression)
{
    Cache& c = cache();
    {
        std::shared_lock<std::shared_mutex> lock(c.mutex);
        const auto it = c.entries.find(expression);
        if (it != c.entries.end()) {
            return it->second;
        }
    }
    auto compiled = compile(expression);
    std::unique_lock<std::shared_mutex> lock(c.mutex);
    if (c.entries.size() >= RegexCache::kMaxEntries) {
        c.entries.clear();
    }
    return c.entries.emplace(expression, std::move(compiled)).first->second;
}

}  // namespace

RegexResult RegexCache::match(const std::wstring& text, const std::wstring& expression)
{
    RegexResult result;
    const auto compiled = lookup(expression);
    if (!compiled->expression) {
        result.failed = true;
        result.error = compiled->error;
        return result;
    }
    if (!mayMatch(compiled->bounds, text)) {
        return result;
    }
    try {
        result.matched = boost::regex_match(text, *compiled->expression);
    } catch (const std::exception& e) {
        result.matched = false;
        result.failed = true;
        result.error = e.what();
    }
    return result;
}

std::size_t RegexCache::size()
{
    std::shared_lock<std::shared_mutex> lock(cache().mutex);
    return cache().entries.size();
}

void RegexCache::clear()
{
    std::unique_lock<std::shared_mutex> lock(cache().mutex);
    cache().entries.clear();
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
