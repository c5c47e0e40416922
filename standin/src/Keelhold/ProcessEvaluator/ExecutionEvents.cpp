/*
 * Turns a verdict into one log line: logExecutionStatus picks the action from the rule type and
 * the origin of the request, and writeToLogger adds the process and the reason text.
 */
#include "Keelhold/ProcessEvaluator/ExecutionEvents.h"

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessEvaluator::ProcessManager {

namespace {

// Keeps a null pointer away from the "%s" in the log format.
const wchar_t* textOr(const wchar_t* text) { return text ? text : L"<NULL>"; }

}  // namespace

void logExecutionStatus(VL::PolicyEvaluator::UserEnvironment&, VL::Store::MainStoreReader&, const ProcessInfo& info,
                        const std::wstring&, std::int32_t ruleType, const std::wstring&, const std::wstring&,
                        const std::wstring&, const std::wstring&, bool fromDriver, std::int32_t,
                        std::int32_t decisionType)
{
    // Row is the rule type, column 1 is for requests from the driver: type 1 from the driver gives
    // 1, type 2 from elsewhere gives 6.
    static const int actions[4][2] = {{2, 3}, {0, 1}, {6, 7}, {4, 5}};
    // Guards the table index; the evaluator's -1 for a user without settings therefore logs
    // nothing.
    if (ruleType < 0 || ruleType > 3) return;
    const auto action = static_cast<VL::Enums::ClientEventAction>(actions[ruleType][fromDriver ? 1 : 0]);
    writeToLogger(info, VL::Enums::toWString(action), decisionType);
}

bool isEventReportable(VL::PolicyEvaluator::UserEnvironment&, VL::Store::MainStoreReader&, const std::wstring&,
                       const std::wstring&, const std::wstring&, const std::wstring&)
{
    return false;
}

void writeToLogger(const ProcessInfo& info, const std::wstring& action, std::int32_t decisionType)
{
    // Checked before the cast, so a decision type outside 0 to 7, such as -1, is logged as
    // "<NULL>".
    const wchar_t* reason =
        decisionType >= 0 && decisionType <= 7
            ? VL::Enums::toWString(static_cast<VL::Enums::ActionDecisionType>(decisionType))
            : nullptr;
    VL_LOG(VL::Enums::LogLevel::INFO, LogCategory::MONITOR, L"Action=\"%s\"; PID=%d; Name=\"%s\"; Reason=\"%s\".",
           action, static_cast<int>(info.pid), info.path, textOr(reason));
}

}  // namespace VL::ProcessEvaluator::ProcessManager

namespace VL::ProcessEvaluator {

void setExecutionEventSinks(const ExecutionEventSinks&) {}

}  // namespace VL::ProcessEvaluator
