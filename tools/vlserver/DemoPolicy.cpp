/*
 * Builds the reply text of a policy in one pass: a checked log level, the identity fields and
 * intervals, then one list of digests and one rule that refers to it. A bad level or digest ends
 * the call with an exception, so no partial policy is ever returned.
 */
#include "DemoPolicy.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "PolicyReply.h"

namespace VL::TestServer {

std::string demoPolicy(const std::vector<std::string>& deniedSha1, const std::string& serverUuid,
                       const std::string& logLevel)
{
    PolicyReply reply;
    if (!logLevel.empty()) {
        static const std::vector<std::string> levels{"DEBUG", "INFO", "WARN", "ERROR"};
        // The comparison is exact: "INFO" passes, "info" is refused.
        if (std::find(levels.begin(), levels.end(), logLevel) == levels.end())
            throw std::invalid_argument("not a log level: \"" + logLevel + "\"");
        reply.set("Log-Level", logLevel);
    }
    reply.setServerUuid(serverUuid);
    reply.setPolicyUuid("demo-policy");
    reply.set("Policy-Description", "demonstration policy: deny listed programs");
    // Seconds: the agent checks in, polls and reports almost at once.
    reply.setIntervals(10, 10, 5);
    ReplyList list;
    list.uuid = "demo-deny-list";
    // Taken by value because the copy is put in upper case below; the error message still shows
    // the digest as the caller wrote it.
    for (std::string digest : deniedSha1) {
        const bool hex = digest.size() == 40 &&
                         std::all_of(digest.begin(), digest.end(), [](unsigned char c) { return std::isxdigit(c); });
        if (!hex) throw std::invalid_argument("not a SHA-1 digest: \"" + digest + "\"");
        std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::toupper(c); });
        list.lines.push_back(digest);
    }
    ReplyRule rule;
    rule.uuid = "demo-deny-rule";
    rule.type = "Deny-Execution";
    // Taken from the list, so that the rule keeps pointing to it when the list's uuid changes.
    rule.appliesTo = list.uuid;
    rule.message = "This program is on the demonstration deny list.";
    reply.rules = {rule};
    reply.lists = {list};
    return reply.text();
}

}  // namespace VL::TestServer
