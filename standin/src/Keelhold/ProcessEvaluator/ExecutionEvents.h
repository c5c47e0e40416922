/*
 * Declares the calls that take a finished verdict and write it to the log, along with the pair of
 * receivers for events and user interface.
 */
#pragma once
// Stand-in: recording of one verdict.
#include <cstdint>
#include <string>

#include "Keelhold/PolicyEvaluator/UserEnvironment.h"
#include "Keelhold/ProcessEvaluator/ProcessInfo.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::Reporter {
// A forward declaration is enough, since only a pointer is stored below.
class EventsHandler;
}
namespace VL::UIHandler {
class UiLink;
}

namespace VL::ProcessEvaluator::ProcessManager {

// ruleType is the evaluator's return value and the texts are its outputs in the same order. They
// share one type, so the compiler does not notice swapped arguments.
void logExecutionStatus(VL::PolicyEvaluator::UserEnvironment& environment,
    VL::Store::MainStoreReader& reader, const ProcessInfo& info, const std::wstring& userUuid,
    std::int32_t ruleType, const std::wstring& ruleUuid, const std::wstring& ruleMessage,
    const std::wstring& policyUuid, const std::wstring& policyDescription, bool fromDriver,
    std::int32_t extendedTrust, std::int32_t decisionType);
bool isEventReportable(VL::PolicyEvaluator::UserEnvironment& environment,
    VL::Store::MainStoreReader& reader, const std::wstring& userUuid, const std::wstring& action,
    const std::wstring& ruleUuid, const std::wstring& path);
// Accepts any decisionType; one without a known reason still produces a line.
void writeToLogger(const ProcessInfo& info, const std::wstring& action, std::int32_t decisionType);

}  // namespace VL::ProcessEvaluator::ProcessManager

namespace VL::ProcessEvaluator {

// Plain pointers that own nothing; both start as null.
struct ExecutionEventSinks {
    VL::Reporter::EventsHandler* events = nullptr;   // no queue: the event is dropped, WARN
    VL::UIHandler::UiLink* ui = nullptr;             // no UI link: hasClient is false
};
void setExecutionEventSinks(const ExecutionEventSinks& sinks);

}  // namespace VL::ProcessEvaluator
