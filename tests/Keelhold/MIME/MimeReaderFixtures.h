#pragma once
// Server replies as text: parts with header fields, content and child parts, written with the
// boundaries a server uses, and a complete, valid properties part to change field by field.
#include "Keelhold/MIME/MimeReader.h"
#include "MimeTestSetup.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace VL::Test {

struct ReplyPart {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string content;
    std::vector<ReplyPart> children;

    ReplyPart& set(const std::string& name, const std::string& value)
    {
        for (auto& field : fields)
            if (field.first == name) {
                field.second = value;
                return *this;
            }
        fields.emplace_back(name, value);
        return *this;
    }
    ReplyPart& erase(const std::string& name)
    {
        std::erase_if(fields, [&](const auto& field) { return field.first == name; });
        return *this;
    }

    // A multipart part gets "; boundary=..." after its type, folded as servers write it.
    std::string text(int depth = 0) const
    {
        const std::string boundary = "__=_Part_Boundary_00" + std::to_string(depth + 1) + "_123456.654321";
        std::string out;
        for (const auto& [name, value] : fields) {
            out += name + ": " + value;
            if (name == "Content-Type" && !children.empty()) out += ";\r\n\tboundary=\"" + boundary + "\"";
            out += "\r\n";
        }
        out += "\r\n" + content;
        if (children.empty()) return out;
        for (const ReplyPart& child : children) out += "\r\n--" + boundary + "\r\n" + child.text(depth + 1);
        return out + "\r\n--" + boundary + "--\r\n";
    }
};

inline ReplyPart leaf(const std::string& type, std::vector<std::pair<std::string, std::string>> fields = {},
                      std::string content = {})
{
    ReplyPart part;
    part.set("Content-Type", type);
    for (auto& field : fields) part.set(field.first, field.second);
    part.content = std::move(content);
    return part;
}

inline ReplyPart container(const std::string& type, std::vector<ReplyPart> children)
{
    ReplyPart part;
    part.set("Content-Type", type);
    part.children = std::move(children);
    return part;
}

// The root of a reply: version, type and the given parts.
inline std::string reply(std::vector<ReplyPart> parts, const std::string& version = "2.1")
{
    ReplyPart root = container("multipart/mixed", std::move(parts));
    root.fields.insert(root.fields.begin(), {"VLMX-Transfer-Format-Version", version});
    return root.text();
}

inline ReplyPart properties()
{
    return leaf("application/x-vlmx-properties",
                {
                    {"Server-UUID", "5e7e7e7e-0000-4000-8000-000000000001"},
                    {"Server-Version", "2.4.1"},
                    {"Policy-UUID", "9a9a9a9a-0000-4000-8000-000000000002"},
                    {"Policy-Description", "B\xc3\xbcro policy"},
                    {"Policy-Is-User-Specific", "True"},
                    {"Requested-Lockdown-Mode", "Enabled"},
                    {"Report-Lockdown-As-Policy-Rule-UUID", "10101010-0000-4000-8000-000000000003"},
                    {"Primary-Server-Endpoint-URI", "https://server.example:8443/vlmx"},
                    {"Requires-Secure-Connection", "True"},
                    {"Proxy-Address", "proxy.example:3128"},
                    {"Proxy-Protocol", "http"},
                    {"Proxy-Use-System-Settings", "False"},
                    {"Proxy-Auth-User", "alice"},
                    {"Proxy-Auth-Password", "plain-Pa55word"},
                    {"Online-Validation-Interval-Seconds", "60"},
                    {"Polling-Interval-Seconds", "300"},
                    {"Minimum-Reporting-Interval-Seconds", "30"},
                    {"Send-Reports-For", "Denied-Events"},
                    {"Selected-Rules-For-Reporting", "r1; r2"},
                    {"Do-Not-Report-Paths-Starting-With", "C:\\Temp\\; ;D:\\B\xc3\xbcro\\"},
                    {"Display-System-Tray-Menu", "True"},
                    {"Display-Notifications", "False"},
                    {"Inventory-Scan-Interval-Seconds", "86400"},
                    {"Inventory-Scan-Interval-First-Time", "Fri, 15 Jul 2016 10:00:01 UTC"},
                    {"Log-Level", "WARN"},
                    {"Log-Max-Size-Megabytes", "5"},
                    {"Log-Min-Age-Days", "14"},
                    {"Disable-Preemptive-Kernel-Mode-Access-Prevention", "False"},
                });
}

inline VL::DBAdapter::Entities::SettingsEntity userRow()
{
    VL::DBAdapter::Entities::SettingsEntity row;
    row.SettingsID = 7;
    row.UserUUID = L"11111111-2222-3333-4444-555555555555";
    row.MachineUUID = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    return row;
}

// A reader on a private agent root with the service's MIME environment and a log capture.
class MimeReaderTestBase : public MimeServiceEnvironment {
protected:
    bool initialize(const std::string& text, bool debugCopy = false)
    {
        std::istringstream in(text);
        return _reader.initialize(in, &_row, debugCopy);
    }
    bool hasLog(const std::wstring& text, const std::wstring& level = L"") const { return _log.has(text, level); }

    PrivateRoot _root;
    LogLines _log;
    VL::DBAdapter::Entities::SettingsEntity _row = userRow();
    VL::MIME::MimeReader _reader;
};

}  // namespace VL::Test
