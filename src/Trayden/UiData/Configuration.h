#pragma once
// The agent's configuration as the service sends it to the tray program: seven fields joined
// by "#".
#include <string>

namespace VL::UiData {

class Configuration {
public:
    explicit Configuration(const std::wstring& line);
    virtual ~Configuration() = default;

    std::string user() const { return _user; }
    std::string userId() const { return _userId; }
    std::string machine() const { return _machine; }
    std::string machineId() const { return _machineId; }
    std::string serverEndpoint() const { return _serverEndpoint; }
    std::string clientState() const { return _clientState; }
    std::string programVersion() const { return _programVersion; }

private:
    std::string _user;
    std::string _userId;
    std::string _machine;
    std::string _machineId;
    std::string _serverEndpoint;
    std::string _clientState;
    std::string _programVersion;
};

}  // namespace VL::UiData
