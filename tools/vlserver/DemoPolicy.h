#pragma once
// The demonstration policy that vlserver serves with --deny-sha1: programs run unless their
// content is on the deny list; short intervals, so a demonstration sees the policy, its
// lockdown-free verdicts and the event reports within seconds.
#include <string>
#include <vector>

namespace VL::TestServer {

// The policy message for these SHA-1 digests (40 hexadecimal digits each), with `serverUuid`
// as its server and, when not empty, `logLevel` (DEBUG, INFO, WARN or ERROR) as the agent's log
// level. Throws std::invalid_argument naming a digest or level that is not one.
std::string demoPolicy(const std::vector<std::string>& deniedSha1, const std::string& serverUuid,
                       const std::string& logLevel = "");

}  // namespace VL::TestServer
