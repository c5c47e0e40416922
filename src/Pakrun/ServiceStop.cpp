#include "Pakrun/ServiceStop.h"

#include <thread>

#include "Pakrun/ExitCodes.h"
#include "Pakrun/PipeClient.h"
#include "Platform/Process/ProcessFacts.h"
#include "VlAgentCommon/CommandPipe/StopText.h"

namespace VL::Pakrun {

namespace {

constexpr const char* kServiceImage = "Keelhold.exe";
// Only the first 128 characters of an image name take part, as the installer's process list
// holds no more.
constexpr std::size_t kImageNameChars = 128;

}  // namespace

bool isProcessRunning(const std::string& imageName)
{
    const std::string wanted = imageName.substr(0, kImageNameChars);
    for (const pid_t pid : VL::Platform::ProcessFacts::listProcessIds()) {
        const auto image = VL::Platform::ProcessFacts::imagePath(pid);
        if (image && image->filename().string() == wanted) return true;
    }
    return false;
}

int stopAgentService(const StopTiming& timing, std::ostream& errors, const std::string& pipeName)
{
    const VL::CommandPipe::StopText stop = VL::CommandPipe::loadStopText();
    if (!stop.text) {
        errors << "The stop text of the command pipe cannot be read (" << static_cast<int>(stop.status) << ", "
               << static_cast<int>(stop.registry) << ")." << std::endl;
        return kInstallFailure;
    }
    const int result = PipeClient(timing, pipeName).send(*stop.text);
    // 1: the service took the request; 4: no pipe, as when the service does not run.
    if (result != 1 && result != 4) {
        errors << "The service did not take the stop request (" << result << ")." << std::endl;
        return kInstallFailure;
    }
    for (int check = 0; check < timing.checks; ++check) {
        if (!isProcessRunning(kServiceImage)) return kSuccess;
        std::this_thread::sleep_for(timing.checkInterval);
    }
    errors << "The service process has not ended." << std::endl;
    return kServiceStillRunning;
}

}  // namespace VL::Pakrun
