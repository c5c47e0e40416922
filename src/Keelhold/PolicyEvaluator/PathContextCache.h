#pragma once
// Each user's PathContext, kept while the drives the user sees and the user's environment stay
// the ones it was built from: the decisions of a user then share one context, and through it
// one compiled PathProgram per policy. Thread-safe.
#include <sys/types.h>

#include <memory>

#include "Keelhold/PolicyEvaluator/PathContext.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class PathContextCache {
public:
    // The context of these inputs; the one kept for the user when they are the same (the
    // same environment, drives equal). Without an environment the context is not kept.
    static std::shared_ptr<const PathContext> get(uid_t user, std::shared_ptr<const PathContext::Drives> drives,
                                                  std::shared_ptr<const PathContext::Environment> environment);

    // Past this many users the cache starts over.
    static constexpr std::size_t kMaxUsers = 64;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
