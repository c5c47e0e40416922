/*
 * Carries the nine texts of one event as UTF-8 from the record line to the XML log; the
 * constructor sets them and the getters only read them.
 */
#pragma once
// One blocked-program event as the service sends it: nine fields joined by "\v".
#include <string>

namespace VL::UiData {

class Event {
public:
    // A short line is no error: the later fields stay empty. A tenth field is dropped.
    explicit Event(const std::wstring& line);
    virtual ~Event() = default;

    // The getters return copies, which stay valid after the event is gone.
    std::string action() const { return _action; }
    std::string timestamp() const { return _timestamp; }
    std::string applicationName() const { return _applicationName; }
    std::string applicationFilePath() const { return _applicationFilePath; }
    std::string applicationFileHash() const { return _applicationFileHash; }
    std::string policyName() const { return _policyName; }
    std::string policyId() const { return _policyId; }
    std::string ruleName() const { return _ruleName; }
    std::string ruleId() const { return _ruleId; }

private:
    std::string _action;
    std::string _timestamp;
    std::string _applicationName;
    std::string _applicationFilePath;
    std::string _applicationFileHash;
    std::string _policyName;
    std::string _policyId;
    std::string _ruleName;
    std::string _ruleId;
};

}  // namespace VL::UiData
