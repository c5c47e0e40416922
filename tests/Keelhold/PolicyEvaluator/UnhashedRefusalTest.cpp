/*
 * Runs a table of settings through UnhashedRefusal::refuses, which takes the user's row and a
 * pointer to SYSTEM's row that may be null. Each case fills the user's row, copies it into a
 * SYSTEM row that also carries the lockdown mode, and compares the answer with the expected one.
 * Cases without lockdown are asked again with no SYSTEM row.
 */
#include <gtest/gtest.h>

#include <optional>

#include "Keelhold/PolicyEvaluator/UnhashedRefusal.h"

namespace En = VL::Enums;
using VL::DBAdapter::Entities::SettingsEntity;
using VL::PolicyEvaluator::UnhashedRefusal;

// What the driver is told to answer alone must be what the decision gives content outside the
// inventory without a hash when no rule matches.
TEST(UnhashedRefusal, FollowsLockdownThenTheDefaultOfTheUsersConnectionState) {
    constexpr auto Allow = En::PolicyRuleType::AllowExecution;
    constexpr auto Deny = En::PolicyRuleType::DenyExecution;
    constexpr auto ReportDeny = En::PolicyRuleType::ReportExecutionAsDeny;
    struct Case {
        const char* what;
        std::optional<En::ClientLockdownMode> lockdown;  // SYSTEM's row in lockdown, with this mode
        bool control;
        En::ClientState state;
        // Decides while the user is connected or has never been connected; newOffline takes its
        // place in the NotConnected state. ReportExecutionAsDeny here does not refuse,
        // DenyExecution does.
        En::PolicyRuleType noneMatch;
        En::PolicyRuleType newOffline;
        bool refuses;
    };
    const Case cases[] = {
        {"defaults allow", std::nullopt, true, En::ClientState::Connected, Allow, Allow, false},
        {"lockdown", En::ClientLockdownMode::Enabled, true, En::ClientState::Connected, Allow, Allow, true},
        {"lockdown reported only", En::ClientLockdownMode::ReportedAsEnabled, true, En::ClientState::Connected, Deny,
         Deny, false},
        {"control off, lockdown", En::ClientLockdownMode::Enabled, false, En::ClientState::Connected, Deny, Deny, false},
        {"none-match denies", std::nullopt, true, En::ClientState::Connected, Deny, Allow, true},
        {"none-match reports a deny", std::nullopt, true, En::ClientState::Connected, ReportDeny, Allow, false},
        {"offline: new content denied", std::nullopt, true, En::ClientState::NotConnected, Allow, Deny, true},
        {"online: the offline default does not apply", std::nullopt, true, En::ClientState::Connected, Allow, Deny,
         false},
        {"offline: none-match does not apply", std::nullopt, true, En::ClientState::NotConnected, Deny, Allow, false},
        {"never connected: none-match", std::nullopt, true, En::ClientState::NeverConnected, Deny, Allow, true},
    };
    for (const Case& c : cases) {
        SettingsEntity user;
        user.IsVLEnabled = c.control;
        user.ClientState = c.state;
        user.PolicyTypeIfNoneMatch = c.noneMatch;
        user.PolicyTypeIfNewContentAndOffline = c.newOffline;
        SettingsEntity system = user;
        // ReportedAsEnabled sets this flag too, so its case shows that the flag alone does not
        // refuse; the mode counts as well.
        system.IsLockdownEnabled = c.lockdown.has_value();
        system.RequestedLockdownMode = c.lockdown.value_or(En::ClientLockdownMode::Disabled);
        EXPECT_EQ(UnhashedRefusal::refuses(user, &system), c.refuses) << c.what;
        // In a lockdown case a missing SYSTEM row would change the answer: "lockdown" has both
        // defaults at Allow, so without the row nothing would be left to refuse.
        if (!c.lockdown) {
            EXPECT_EQ(UnhashedRefusal::refuses(user, nullptr), c.refuses) << c.what << ", no SYSTEM row";
        }
    }
}
