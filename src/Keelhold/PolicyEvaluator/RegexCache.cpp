#include "Keelhold/PolicyEvaluator/RegexCache.h"

#include <boost/regex.hpp>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

struct Compiled {
    std::unique_ptr<boost::wregex> expression;  // null when it did not compile
    std::string error;
};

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
