#include "Keelhold/PolicyEvaluator/UserEnvironmentCache.h"

#include "Platform/Environment/PerUserCache.h"
#include "Platform/Environment/UserEnvironmentBlock.h"
#include "Platform/Text/NoCase.h"

namespace VL::PolicyEvaluator {

namespace {

struct Entry {
    VL::Platform::EnvironmentInputs inputs;
    std::shared_ptr<const UserEnvironmentCache::Variables> variables;
};

}  // namespace

std::shared_ptr<const UserEnvironmentCache::Variables> UserEnvironmentCache::get(uid_t uid,
                                                                                 VL::Platform::EnvironmentInputs inputs)
{
    static VL::Platform::PerUserCache<Entry> cache(kMaxUsers);
    // The inputs are read before the block, so a change made while it is built is seen next time.
    if (const auto kept = cache.find(uid, [&](const Entry& e) { return e.inputs.settled() && e.inputs == inputs; })) {
        return kept->variables;
    }
    const auto block = VL::Platform::UserEnvironmentBlock::build(uid);
    if (!block) {
        return nullptr;
    }
    auto variables = std::make_shared<Variables>();
    for (const std::wstring& entry : *block) {
        const std::size_t eq = entry.find(L'=');
        if (eq == std::wstring::npos || eq == 0) {
            continue;
        }
        variables->emplace(VL::Platform::Text::upperCase(entry.substr(0, eq)), entry.substr(eq + 1));
    }
    // The same variables keep the same object: what was built from them stays valid.
    std::shared_ptr<const Variables> kept = std::move(variables);
    if (const auto old = cache.find(uid, [&](const Entry& e) { return *e.variables == *kept; })) {
        kept = old->variables;
    }
    cache.keep(uid, Entry{std::move(inputs), kept});
    return kept;
}

}  // namespace VL::PolicyEvaluator
