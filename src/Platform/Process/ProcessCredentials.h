#pragma once
// The ids of a process as /proc/<pid>/status shows them (Uid: and Gid: lines: real,
// effective, saved, file system).
#include <sys/types.h>

#include <optional>

namespace VL::Platform {

struct ProcessCredentials {
    uid_t realUid = 0, effectiveUid = 0, savedUid = 0;
    gid_t realGid = 0, effectiveGid = 0, savedGid = 0;

    // A set-id program (or one that changed its ids) runs with ids its user does not own.
    bool idsDiffer() const {
        return realUid != effectiveUid || effectiveUid != savedUid || realGid != effectiveGid ||
               effectiveGid != savedGid;
    }
};

// nullopt when the process does not exist or its status cannot be read.
std::optional<ProcessCredentials> readProcessCredentials(pid_t pid);

}  // namespace VL::Platform
