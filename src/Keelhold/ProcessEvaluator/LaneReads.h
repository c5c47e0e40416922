#pragma once
// The facts of a start that its user controls, read on that user's lane (UserLanes) in one read
// with one deadline: the way to the image (the mount table of the starting process's own
// namespace, the kernel's listing of which the user can make take seconds), the command line
// (the held exec's arguments, or /proc/<pid>/cmdline: the process's memory) and the package
// facts (files below the process's own root). The user can make any of them wait for ever. A
// pool's worker never waits for them: the read is posted, and the rest of the evaluation goes
// back to the pool in the user's turn once the read ended or its deadline passed. What was not
// read by then is unknown, and the way comes from what is known (the tables kept).
#include <functional>
#include <optional>
#include <string>

#include "Keelhold/ProcessEvaluator/ImageRead.h"
#include "Keelhold/ProcessEvaluator/ProcessPackages.h"
#include "Keelhold/ProcessProvider/ProcessEvent.h"

namespace VL::ProcessEvaluator::ProcessManager {

struct StartFacts {
    ImageWay way;
    std::wstring commandLine;             // empty when unknown
    std::optional<PackageFacts> package;  // a package process's, when read
};

// From what is known, nothing of the user's read: on the watchdog, and past the lane's caps.
StartFacts knownStartFacts(const VL::ProcessProvider::ProcessEvent& event);

// Reads the facts, then runs `then` with them exactly once: back in the pool (event.resume)
// for a request of a pool, on the calling thread after at most the lane's deadline otherwise,
// at once with what is known when the user's lane takes no more.
void readStartFacts(const VL::ProcessProvider::ProcessEvent& event, std::function<void(const StartFacts&)> then);

}  // namespace VL::ProcessEvaluator::ProcessManager
