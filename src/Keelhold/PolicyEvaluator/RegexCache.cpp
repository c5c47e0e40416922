/*
 * Keeps compiled expressions in one process-wide map behind a shared mutex. Lookups of known
 * expressions run side by side under the shared lock; only inserting and clearing take it
 * exclusively.
 */
#include "Keelhold/PolicyEvaluator/RegexCache.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

struct Cache {
    std::shared_mutex mutex;
    std::unordered_map<std::wstring, std::shared_ptr<const CompiledExpression>> entries;
};

Cache& cache()
{
    static Cache c;
    return c;
}

}  // namespace

std::shared_ptr<const CompiledExpression> RegexCache::compiled(const std::wstring& expression)
{
    Cache& c = cache();
    {
        std::shared_lock<std::shared_mutex> lock(c.mutex);
        const auto it = c.entries.find(expression);
        if (it != c.entries.end()) {
            return it->second;
        }
    }
    // Compiled with no lock held, so a slow pattern does not block other lookups. Two threads may
    // compile the same text; emplace then keeps the first entry and both return that one.
    auto made = std::make_shared<const CompiledExpression>(expression);
    std::unique_lock<std::shared_mutex> lock(c.mutex);
    if (c.entries.size() >= kMaxEntries) {
        // Emptying the map only drops its own references; callers' shared pointers keep their
        // expressions alive.
        c.entries.clear();
    }
    return c.entries.emplace(expression, std::move(made)).first->second;
}

RegexResult RegexCache::match(const std::wstring& text, const std::wstring& expression)
{
    return compiled(expression)->match(text);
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
