#pragma once
// The narrow part of the UI handler that event recording uses: whether a user's tray program
// runs, and sending it one event line. The UI handler implements it; until one is registered,
// event recording takes its path for a user without a tray program.
#include <string>

namespace VL::UIHandler {

class UiLink {
public:
    virtual ~UiLink() = default;
    // key: "DOMAIN\user".
    virtual bool hasClient(const std::wstring& key) = 0;
    virtual bool sendEventLog(const std::wstring& userUuid, const std::wstring& action, const std::wstring& timestamp,
                              const std::wstring& appName, const std::wstring& appFolder, const std::wstring& hash,
                              const std::wstring& policyName, const std::wstring& policyId,
                              const std::wstring& ruleName, const std::wstring& ruleId) = 0;
};

}  // namespace VL::UIHandler
