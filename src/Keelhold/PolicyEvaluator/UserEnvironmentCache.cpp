#include "Keelhold/PolicyEvaluator/UserEnvironmentCache.h"

#include "Platform/Environment/UserEnvironmentBlock.h"
#include "Platform/Text/NoCase.h"

#include <mutex>

namespace VL::PolicyEvaluator {

namespace {

struct Entry {
    VL::Platform::EnvironmentInputs inputs;
    std::shared_ptr<const UserEnvironmentCache::Variables> variables;
};

struct Cache {
    std::mutex mutex;
    std::map<uid_t, Entry> users;
};

Cache& cache()
{
    static Cache c;
    return c;
}

}  // namespace

std::shared_ptr<const UserEnvironmentCache::Variables> UserEnvironmentCache::get(uid_t uid,
                                                                                 VL::Platform::EnvironmentInputs inputs)
{
    // The inputs are read before the block, so a change made while it is built is seen next time.
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        const auto it = c.users.find(uid);
        if (it != c.users.end() && it->second.inputs.settled() && it->second.inputs == inputs) {
            return it->second.variables;
        }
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
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.users.size() >= kMaxUsers && c.users.count(uid) == 0) {
        c.users.clear();
    }
    // The same variables keep the same object: what was built from them stays valid.
    std::shared_ptr<const Variables> kept = variables;
    if (const auto it = c.users.find(uid); it != c.users.end() && *it->second.variables == *variables) {
        kept = it->second.variables;
    }
    c.users.insert_or_assign(uid, Entry{std::move(inputs), kept});
    return kept;
}

}  // namespace VL::PolicyEvaluator
