/*
 * Fills an event by position from a line split at vertical tabs; recordFields returns nine entries
 * even for a short line, so each index exists.
 */
#include "Trayden/UiData/Event.h"

#include "Trayden/UiData/RecordText.h"

namespace VL::UiData {

Event::Event(const std::wstring& line)
{
    auto f = recordFields(line, L'\v', 9);
    _action = std::move(f[0]);
    _timestamp = std::move(f[1]);
    _applicationName = std::move(f[2]);
    _applicationFilePath = std::move(f[3]);
    _applicationFileHash = std::move(f[4]);
    _policyName = std::move(f[5]);
    _policyId = std::move(f[6]);
    _ruleName = std::move(f[7]);
    _ruleId = std::move(f[8]);
}

}  // namespace VL::UiData
