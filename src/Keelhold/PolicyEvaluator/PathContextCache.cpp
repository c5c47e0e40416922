/*
 * Finds a user's context again by comparing both of its inputs by value, and builds a new one only
 * when either differs.
 */
#include "Keelhold/PolicyEvaluator/PathContextCache.h"

#include "Platform/Environment/PerUserCache.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

template <class T>
bool same(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b)
{
    // Two nulls count as equal, and a null never equals a set pointer. The pointer test comes
    // first and spares comparing contents.
    return a == b || (a && b && *a == *b);
}

}  // namespace

std::shared_ptr<const PathContext> PathContextCache::get(uid_t user, std::shared_ptr<const PathContext::Drives> drives,
                                                         std::shared_ptr<const PathContext::Environment> environment)
{
    static VL::Platform::PerUserCache<std::shared_ptr<const PathContext>> cache(kMaxUsers);
    if (!environment) {
        return std::make_shared<const PathContext>(std::move(drives), nullptr);
    }
    if (const auto kept = cache.find(user, [&](const std::shared_ptr<const PathContext>& c) {
            return same(c->environment(), environment) && same(c->drives(), drives);
        })) {
        return *kept;
    }
    // The inputs are moved only here, because the lookup above still reads them.
    auto context = std::make_shared<const PathContext>(std::move(drives), std::move(environment));
    cache.keep(user, context);
    return context;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
