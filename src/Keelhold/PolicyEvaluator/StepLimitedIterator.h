#pragma once
// A text iterator that counts what the matcher does with it and gives up past a budget.
//
// Backtracking is paid in moves, reads and restores of the iterator, so counting those bounds
// one match of a server's pattern in steps of our own: boost's own limit grows with the
// pattern's size squared times the text's length and lets a pathological pattern run for tens
// of seconds on one path. Past the budget the next step throws StepLimitReached, which the
// matcher passes on after unwinding its own state.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

struct StepLimitReached : std::runtime_error {
    StepLimitReached() : std::runtime_error("the pattern took more matching steps than a decision allows") {}
};

// What one match may still spend; shared by every copy of its iterators.
class StepBudget {
public:
    explicit StepBudget(std::uint64_t steps) : _left(steps) {}
    void spend()
    {
        if (_left == 0) {
            throw StepLimitReached();
        }
        --_left;
    }

private:
    std::uint64_t _left;
};

class StepLimitedIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = wchar_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const wchar_t*;
    using reference = const wchar_t&;

    StepLimitedIterator() = default;
    StepLimitedIterator(const wchar_t* at, StepBudget* budget) : _at(at), _budget(budget) {}
    StepLimitedIterator(const StepLimitedIterator&) = default;
    StepLimitedIterator& operator=(const StepLimitedIterator& other)
    {
        step(other._budget);
        _at = other._at;
        _budget = other._budget;
        return *this;
    }

    reference operator*() const { step(_budget); return *_at; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { step(_budget); return _at[n]; }

    StepLimitedIterator& operator++() { step(_budget); ++_at; return *this; }
    StepLimitedIterator operator++(int) { StepLimitedIterator old = *this; ++*this; return old; }
    StepLimitedIterator& operator--() { step(_budget); --_at; return *this; }
    StepLimitedIterator operator--(int) { StepLimitedIterator old = *this; --*this; return old; }
    StepLimitedIterator& operator+=(difference_type n) { step(_budget); _at += n; return *this; }
    StepLimitedIterator& operator-=(difference_type n) { step(_budget); _at -= n; return *this; }
    friend StepLimitedIterator operator+(StepLimitedIterator i, difference_type n) { return i += n; }
    friend StepLimitedIterator operator+(difference_type n, StepLimitedIterator i) { return i += n; }
    friend StepLimitedIterator operator-(StepLimitedIterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const StepLimitedIterator& a, const StepLimitedIterator& b) { return a._at - b._at; }

    friend bool operator==(const StepLimitedIterator& a, const StepLimitedIterator& b) { return a._at == b._at; }
    friend auto operator<=>(const StepLimitedIterator& a, const StepLimitedIterator& b) { return a._at <=> b._at; }

private:
    static void step(StepBudget* budget)
    {
        if (budget) {
            budget->spend();
        }
    }

    const wchar_t* _at = nullptr;
    StepBudget* _budget = nullptr;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
