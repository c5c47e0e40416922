#pragma once
// What the rest of the system sees of a verdict: an execution event queued for the monitor
// store (when the user's reporting settings ask for it), a line to the user's tray program
// for a denial, and two summary lines in the log. Runs on the evaluation workers.
#include "Keelhold/ProcessEvaluator/ProcessInfo.h"
#include "VlAgentCommon/Store/Stores.h"

#include <cstdint>
#include <string>

namespace VL {
struct SystemInformation;
}
namespace VL::PolicyEvaluator {
class UserEnvironment;
}
namespace VL::Reporter {
class EventsHandler;
}
namespace VL::UIHandler {
class UIHandler;
}

namespace VL::ProcessEvaluator {

// The process-wide objects events go to, registered once by ServiceGlobals.
struct ExecutionEventSinks {
    VL::Reporter::EventsHandler* events = nullptr;   // no queue: the event is dropped, WARN
    VL::UIHandler::UIHandler* ui = nullptr;          // no UI handler: no user has a tray program
    const VL::SystemInformation* systemInformation = nullptr;   // no record: no IP addresses
};
void setExecutionEventSinks(const ExecutionEventSinks& sinks);

namespace ProcessManager {

void logExecutionStatus(VL::PolicyEvaluator::UserEnvironment& environment, VL::Store::MainStoreReader& reader,
                        const ProcessInfo& info, const std::wstring& userUuid, std::int32_t ruleType,
                        const std::wstring& ruleUuid, const std::wstring& ruleMessage, const std::wstring& policyUuid,
                        const std::wstring& policyDescription, bool fromDriver, std::int32_t extendedTrust,
                        std::int32_t decisionType);
// Whether the user's settings ask for this event (action: its text form, "Denied-Access").
bool isEventReportable(VL::PolicyEvaluator::UserEnvironment& environment, VL::Store::MainStoreReader& reader,
                       const std::wstring& userUuid, const std::wstring& action, const std::wstring& ruleUuid,
                       const std::wstring& path);
void writeToLogger(const ProcessInfo& info, const std::wstring& action, std::int32_t decisionType);

// What the user's tray program is told of a denial: the arguments of UIHandler::sendEventLog
// (the image's name and folder split at its last "\", a text that is no SHA-1 left out, the
// local time with its offset from UTC).
struct TrayNotification {
    std::wstring userUuid;
    std::wstring action;
    std::wstring timestamp;
    std::wstring appName;
    std::wstring appFolder;
    std::wstring hash;
    std::wstring policyName;
    std::wstring policyId;
    std::wstring ruleName;
    std::wstring ruleId;
    bool operator==(const TrayNotification&) const = default;
};
TrayNotification trayNotification(const ProcessInfo& info, const VL::DBAdapter::Entities::SettingsEntity& user,
                                  const std::wstring& ruleUuid, const std::wstring& ruleMessage);

// The reporting window of an event at eventTime: the interval-long window of the grid that
// starts at aggregationStart and holds the event; both -1 without a start or an interval.
struct ReportWindow {
    std::int64_t start = -1;
    std::int64_t end = -1;
};
ReportWindow reportWindow(std::int64_t aggregationStart, std::int64_t interval, std::int64_t eventTime);

}  // namespace ProcessManager
}  // namespace VL::ProcessEvaluator
