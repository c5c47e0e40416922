#pragma once
// JSON lines appended to the report file (VL_PEER_REPORT): one open with O_APPEND per line, so
// lines from the wait thread and the main thread never mix and a crash loses nothing written.
#include <string>

#include <nlohmann/json.hpp>

namespace VL::Peer {

void setReportPath(std::string path);
void report(const nlohmann::json& line);

// The process's own facts for the start line (ids, groups, session, status fields, open
// descriptors, environment, working directory).
nlohmann::json processFacts(const nlohmann::json& openDescriptors);
// The open descriptors, without the one used to list them: {"3": "anon_inode:[pidfd]", ...}.
// The start line carries them as "fds" (sorted numbers) and "fdTargets" (this object).
nlohmann::json openDescriptors();

}  // namespace VL::Peer
