#pragma once
// Whether the decision refuses a user's content outside the inventory without a hash when no
// rule matches it, as PolicyEvaluator::takeDecisionWhenNoMatch decides: the SYSTEM row's
// lockdown (mode Enabled) refuses; otherwise the user's default for the connection state the
// row shows now. Control off for the user allows. A report-as result allows (only a deny blocks).
// The driver is told this per user (DriverAdapter::forgetVerdicts) for what it decides alone.
#include "VlAgentCommon/DBAdapter/Entities/SettingsEntity.h"

namespace VL::PolicyEvaluator {

class UnhashedRefusal {
public:
    static bool refuses(const VL::DBAdapter::Entities::SettingsEntity& user,
                        const VL::DBAdapter::Entities::SettingsEntity* system);
};

}  // namespace VL::PolicyEvaluator
