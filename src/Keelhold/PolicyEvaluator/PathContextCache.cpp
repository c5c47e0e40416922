#include "Keelhold/PolicyEvaluator/PathContextCache.h"

#include <map>
#include <mutex>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

struct Cache {
    std::mutex mutex;
    std::map<uid_t, std::shared_ptr<const PathContext>> users;
};

Cache& cache()
{
    static Cache c;
    return c;
}

bool sameDrives(const std::shared_ptr<const PathContext::Drives>& a, const std::shared_ptr<const PathContext::Drives>& b)
{
    return a == b || (a && b && *a == *b);
}

}  // namespace

std::shared_ptr<const PathContext> PathContextCache::get(uid_t user, std::shared_ptr<const PathContext::Drives> drives,
                                                         std::shared_ptr<const PathContext::Environment> environment)
{
    if (!environment) {
        return std::make_shared<const PathContext>(std::move(drives), nullptr);
    }
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        const auto it = c.users.find(user);
        if (it != c.users.end() && it->second->environment() == environment &&
            sameDrives(it->second->drives(), drives)) {
            return it->second;
        }
    }
    auto context = std::make_shared<const PathContext>(std::move(drives), std::move(environment));
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.users.size() >= kMaxUsers && c.users.count(user) == 0) {
        c.users.clear();
    }
    c.users[user] = context;
    return context;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
