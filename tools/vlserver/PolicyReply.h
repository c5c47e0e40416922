#pragma once
// The management server's side of a policy answer, written as plain MIME text without the
// agent's own MIME code, so the agent's reader is checked against an independent writer.
// Every required properties field has a value; tests change or drop single fields.
#include <map>
#include <string>
#include <vector>

namespace VL::TestServer {

struct ReplyRule {
    std::string uuid;
    std::string type = "Allow-Execution";
    std::string appliesTo;  // list UUIDs joined with ";"
    std::string message = "rule message";
    std::map<std::string, std::string> extra;  // optional fields: "Extended-Trust", ...
};

struct ReplyList {
    std::string contentType = "application/x-vlmx-sha1-list";
    std::string uuid;
    std::string action = "Add-Or-Replace-List";
    std::vector<std::string> lines;
};

struct PolicyReply {
    PolicyReply();

    std::string formatVersion = "2.1";
    // Properties fields in order of insertion; an empty value drops the field.
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<ReplyRule> rules;
    bool defaultBehaviour = true;
    std::vector<ReplyList> lists;
    std::string trailer;  // bytes after the closing boundary line

    void set(const std::string& field, const std::string& value);
    // Shorthands for the properties the agent acts on; an empty text drops the field.
    void setServerUuid(const std::string& uuid) { set("Server-UUID", uuid); }
    void setPolicyUuid(const std::string& uuid) { set("Policy-UUID", uuid); }
    void setIntervals(int onlineValidation, int polling, int minimumReporting);
    void setScanInterval(int seconds, const std::string& firstTime);
    void setLockdownMode(const std::string& mode) { set("Requested-Lockdown-Mode", mode); }  // "Enabled", ...
    void setDisplay(bool trayMenu, bool notifications);
    // The driver setting: "Disable-Preemptive-Kernel-Mode-Access-Prevention".
    void setKernelModePreventionDisabled(bool disabled);
    void setEndpoint(const std::string& uri) { set("Primary-Server-Endpoint-URI", uri); }
    std::string text() const;
};

}  // namespace VL::TestServer
