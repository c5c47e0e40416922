/*
 * Builds the text of a policy answer from fields that a test can change first. The constructor
 * fills in a default set of properties, set and its shorthands replace or add single ones, and
 * text writes the whole message without altering the object, so it can be called again after
 * further changes. The outer multipart "srv-0" holds three parts: the properties, a nested
 * multipart "srv-1" with the rules, and a nested multipart "srv-2" with the lists. Nested parts
 * must be closed before the next outer delimiter is written.
 */
#include "PolicyReply.h"

#include <algorithm>

namespace VL::TestServer {

namespace {

void field(std::string& out, const std::string& name, const std::string& value)
{
    out += name + ": " + value + "\r\n";
}

// The leading CRLF belongs to the delimiter. Straight after a field line it also forms the blank
// line that ends the headers, so a part made of fields alone needs no extra line.
void openPart(std::string& out, const std::string& boundary) { out += "\r\n--" + boundary + "\r\n"; }

void closeParts(std::string& out, const std::string& boundary) { out += "\r\n--" + boundary + "--\r\n"; }

}  // namespace

// The order of this list is the order of the fields in the message.
PolicyReply::PolicyReply()
    : properties{{"Server-UUID", "server-uuid"},
                 {"Server-Version", "1.0"},
                 {"Policy-UUID", "policy-uuid"},
                 {"Policy-Description", "demonstration policy"},
                 {"Policy-Is-User-Specific", "False"},
                 {"Requested-Lockdown-Mode", "Disabled"},
                 {"Report-Lockdown-As-Policy-Rule-UUID", "lockdown-rule"},
                 {"Requires-Secure-Connection", "False"},
                 {"Online-Validation-Interval-Seconds", "120"},
                 {"Polling-Interval-Seconds", "900"},
                 {"Minimum-Reporting-Interval-Seconds", "7200"},
                 {"Send-Reports-For", "Denied-Events"},
                 {"Display-System-Tray-Menu", "True"},
                 {"Display-Notifications", "True"},
                 {"Inventory-Scan-Interval-Seconds", "86400"},
                 {"Inventory-Scan-Interval-First-Time", "Thu, 01 Jan 2026 00:00:00 GMT"},
                 {"Log-Max-Size-Megabytes", "10"},
                 {"Log-Min-Age-Days", "7"},
                 {"Disable-Preemptive-Kernel-Mode-Access-Prevention", "False"}}
{
}

void PolicyReply::set(const std::string& name, const std::string& value)
{
    // Names are compared exactly, case included. A known field keeps its place in the order, and a
    // new one such as "Primary-Server-Endpoint-URI" goes to the end.
    auto it = std::find_if(properties.begin(), properties.end(), [&](const auto& p) { return p.first == name; });
    if (it == properties.end()) {
        properties.emplace_back(name, value);
    } else {
        it->second = value;
    }
}

namespace {
const char* boolText(bool value) { return value ? "True" : "False"; }
}  // namespace

void PolicyReply::setIntervals(int onlineValidation, int polling, int minimumReporting)
{
    set("Online-Validation-Interval-Seconds", std::to_string(onlineValidation));
    set("Polling-Interval-Seconds", std::to_string(polling));
    set("Minimum-Reporting-Interval-Seconds", std::to_string(minimumReporting));
}

void PolicyReply::setScanInterval(int seconds, const std::string& firstTime)
{
    set("Inventory-Scan-Interval-Seconds", std::to_string(seconds));
    set("Inventory-Scan-Interval-First-Time", firstTime);
}

void PolicyReply::setDisplay(bool trayMenu, bool notifications)
{
    set("Display-System-Tray-Menu", boolText(trayMenu));
    set("Display-Notifications", boolText(notifications));
}

void PolicyReply::setKernelModePreventionDisabled(bool disabled)
{
    set("Disable-Preemptive-Kernel-Mode-Access-Prevention", boolText(disabled));
}

std::string PolicyReply::text() const
{
    std::string out;
    field(out, "MIME-Version", "1.0");
    if (!formatVersion.empty()) {
        field(out, "VLMX-Transfer-Format-Version", formatVersion);
    }
    field(out, "Content-Type", "multipart/mixed; boundary=\"srv-0\"");
    // The CRLF ends the top headers. The sentence stands before the first delimiter, where a
    // multipart reader skips it.
    out += "\r\nThis is a policy.\r\n";

    openPart(out, "srv-0");
    // The properties travel as header fields of this part, after its Content-Type, and the part
    // has no body.
    field(out, "Content-Type", "application/x-vlmx-properties");
    for (const auto& [name, value] : properties) {
        if (!value.empty()) {
            field(out, name, value);
        }
    }

    openPart(out, "srv-0");
    field(out, "Content-Type", "multipart/x-vlmx-policy-rules; boundary=\"srv-1\"");
    for (const ReplyRule& rule : rules) {
        openPart(out, "srv-1");
        field(out, "Content-Type", "application/x-vlmx-policy-rule");
        field(out, "Policy-Rule-UUID", rule.uuid);
        field(out, "Policy-Rule-Type", rule.type);
        field(out, "Policy-Rule-Applies-To", rule.appliesTo);
        // `extra` is a map, so its fields come out sorted by name. Unlike the properties, an empty
        // value is still written.
        for (const auto& [name, value] : rule.extra) {
            field(out, name, value);
        }
        // The blank line starts the body. The message gets no line end of its own, because the
        // CRLF of the next delimiter follows it directly.
        out += "\r\n" + rule.message;
    }
    if (defaultBehaviour) {
        // The default behaviour is a sibling of the rules, written after the last of them.
        openPart(out, "srv-1");
        field(out, "Content-Type", "application/x-vlmx-default-behaviour-policy");
        field(out, "Policy-Type-If-None-Match", "Allow-Execution");
        field(out, "Report-None-Match-As-Policy-Rule-UUID", "none-match-rule");
        field(out, "Policy-Type-If-New-Content-And-Offline", "Report-Execution-As-Deny");
        field(out, "Policy-Type-If-Agent-Non-Operational", "Allow-Execution");
    }
    closeParts(out, "srv-1");

    openPart(out, "srv-0");
    field(out, "Content-Type", "multipart/x-vlmx-lists; boundary=\"srv-2\"");
    for (const ReplyList& list : lists) {
        openPart(out, "srv-2");
        field(out, "Content-Type", list.contentType);
        field(out, "List-UUID", list.uuid);
        field(out, "List-Action-Type", list.action);
        out += "\r\n";
        for (const std::string& line : list.lines) {
            // With a single line "a" the body is "a\r\n", and the delimiter then adds its own
            // CRLF, so the last entry keeps its line end.
            out += line + "\r\n";
        }
    }
    closeParts(out, "srv-2");
    // The trailer follows the final delimiter line, outside the message proper.
    closeParts(out, "srv-0");
    return out + trailer;
}

}  // namespace VL::TestServer
