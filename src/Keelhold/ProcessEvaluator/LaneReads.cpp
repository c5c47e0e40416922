#include "Keelhold/ProcessEvaluator/LaneReads.h"

#include <memory>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Keelhold/ProcessProvider/UserLanes.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessEvaluator::ProcessManager {

namespace Process = VL::ProcessProvider::Process;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::UserLanes;

namespace {

void read(const ProcessEvent& event, StartFacts& facts)
{
    facts.way = wayOf(event, true);
    if (event.processHandle) {
        facts.commandLine = event.fromDriver ? Process::getDriverRequestCommandLine(event.processHandle)
                                             : Process::getFileProcessCmdLineOrImagePath(event.processHandle);
    }
    // Only an image the service may touch: its package's files are looked up beside it.
    if (facts.way.route != ImageRoute::Untouchable) facts.package = readPackageFacts(event.processHandle, event.fileHandle);
}

StartFacts notRead(const ProcessEvent& event)
{
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
           L"What the user controls of PID=%d (its command line, package, own mounts) was not read on its user's "
           L"read thread (within %d ms, or within the user's caps): it is unknown.",
           static_cast<int>(static_cast<std::uint32_t>(event.processId)), static_cast<int>(UserLanes::Deadline.count()));
    return knownStartFacts(event);
}

}  // namespace

StartFacts knownStartFacts(const ProcessEvent& event)
{
    StartFacts facts;
    facts.way = wayOf(event, false);
    return facts;
}

void readStartFacts(const ProcessEvent& event, std::function<void(const StartFacts&)> then)
{
    // The lane's until its read ended: past the deadline only what is known is used.
    auto facts = std::make_shared<StartFacts>();
    auto lanesRead = [event, facts] { read(event, *facts); };
    if (!event.resume) {
        const bool inTime = UserLanes::instance().run(event.turnOf(), std::move(lanesRead));
        then(inTime ? *facts : notRead(event));
        return;
    }
    const bool posted = UserLanes::instance().post(event.turnOf(), std::move(lanesRead), [event, facts, then](bool inTime) {
        // Nothing is evaluated here: the lane's or the timer's thread only hands the start on.
        // A pool that is gone leaves the answer to the watchdog.
        event.resume([event, facts, then, inTime] { then(inTime ? *facts : notRead(event)); });
    });
    if (!posted) then(notRead(event));
}

}  // namespace VL::ProcessEvaluator::ProcessManager
