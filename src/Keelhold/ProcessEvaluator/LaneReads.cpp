#include "Keelhold/ProcessEvaluator/LaneReads.h"

#include "Keelhold/ProcessEvaluator/ProcessPackages.h"

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Keelhold/ProcessProvider/UserLanes.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessEvaluator::ProcessManager {

namespace Process = VL::ProcessProvider::Process;
using VL::ProcessProvider::UserLanes;

std::wstring readCommandLine(const std::shared_ptr<VL::Platform::ProcessHandle>& process, uid_t uid, bool fromDriver)
{
    if (!process) return {};
    // Shared with the lane's thread, which may finish after this call gave up on it.
    auto line = std::make_shared<std::wstring>();
    const bool read = UserLanes::instance().run(uid, [process, line, fromDriver] {
        *line = fromDriver ? Process::getDriverRequestCommandLine(process)
                           : Process::getFileProcessCmdLineOrImagePath(process);
    });
    if (read) return *line;
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
           L"The command line of PID=%d is unknown: it was not read within %d ms on its user's read thread.",
           static_cast<int>(process->pid()), static_cast<int>(UserLanes::Deadline.count()));
    return {};
}

void readPackageFacts(const std::shared_ptr<VL::Platform::ProcessHandle>& process,
                      const VL::Platform::SharedHandlePtr& image, uid_t uid, ProcessInfo& record)
{
    if (!image) return;
    auto facts = std::make_shared<ProcessInfo>(record);
    if (UserLanes::instance().run(uid, [process, image, facts] { applyPackageFacts(process, image, *facts); })) {
        record = *facts;
        return;
    }
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
           L"The package facts of PID=%d are unknown: they were not read within %d ms on its user's read thread.",
           process ? static_cast<int>(process->pid()) : 0, static_cast<int>(UserLanes::Deadline.count()));
}

}  // namespace VL::ProcessEvaluator::ProcessManager
