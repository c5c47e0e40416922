/*
 * Settles from two settings rows alone, with no rule looked up, whether content that matched
 * nothing is blocked.
 */
#include "Keelhold/PolicyEvaluator/UnhashedRefusal.h"

namespace VL::PolicyEvaluator {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::ClientLockdownMode;
using VL::Enums::ClientState;
using VL::Enums::PolicyRuleType;

bool UnhashedRefusal::refuses(const SettingsEntity& user, const SettingsEntity* system)
{
    if (!user.IsVLEnabled) return false;
    // Lockdown ends the question here: with a requested mode other than Enabled the answer is
    // false, even when the user's own default is DenyExecution.
    if (system != nullptr && system->IsLockdownEnabled) {
        return system->RequestedLockdownMode == ClientLockdownMode::Enabled;
    }
    const PolicyRuleType result = user.ClientState == ClientState::NotConnected ? user.PolicyTypeIfNewContentAndOffline
                                                                                : user.PolicyTypeIfNoneMatch;
    return result == PolicyRuleType::DenyExecution;
}

}  // namespace VL::PolicyEvaluator
