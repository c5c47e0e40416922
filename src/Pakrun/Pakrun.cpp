/*
 * Chooses one of three jobs by the first argument and returns that job's result number. The stop
 * and removal jobs write their own errors and return their own numbers, while the flag job gives a
 * bool and a reason, which run turns into a message and 1603. A command line that names no job
 * gets one line on the error stream and counts as success.
 */
#include "Pakrun/Pakrun.h"

#include "Pakrun/ExitCodes.h"
#include "Pakrun/RegistryFlag.h"
#include "Pakrun/ServiceStop.h"
#include "Pakrun/UserFolders.h"
#include "Platform/Console/UsageError.h"
#include "Platform/Text/NoCase.h"
#include "Platform/Text/Utf.h"

namespace VL::Pakrun {

namespace {

constexpr const char* kProgram = "Pakrun";
constexpr const char* kJobs = "expected -sd, -cr KEY NAME MODE or -r (see --help)";

}  // namespace

const char* const kHelp =
    "usage: Pakrun -sd                 stop the service and wait until its process has ended\n"
    "       Pakrun -cr KEY NAME MODE   under HKEY_LOCAL_MACHINE\\KEY: MODE yes sets the DWORD NAME to 1\n"
    "                                  (making the key), any other word deletes NAME\n"
    "       Pakrun -r                  remove every user's per-user data folder\n"
    "The job is chosen by the first argument, in any case. Exit status: the low byte of a Windows\n"
    "Installer number: 0 success (also for a command line that names no job), 1603 -> 67 installation\n"
    "failure, 1627 -> 91 a per-user folder could not be emptied, 1699 -> 163 the service has not ended.\n";

int run(const std::vector<std::wstring>& args, std::ostream& errors, const Timings& timings)
{
    using VL::Platform::Console::tellUsageError;
    using VL::Platform::Text::equalsNoCase;
    if (args.empty()) {
        // The std::string makes + join the texts; two plain character pointers cannot be added.
        tellUsageError(errors, kProgram, std::string("no job given: nothing done; ") + kJobs);
        return kSuccess;
    }
    const std::wstring& option = args[0];
    if (equalsNoCase(option, L"-sd")) return stopAgentService(timings.stop, errors);
    if (equalsNoCase(option, L"-cr")) {
        // The option itself is args[0], so KEY, NAME and MODE need a size of at least 4. Arguments
        // beyond those are ignored.
        if (args.size() < 4) {
            tellUsageError(errors, kProgram, "-cr needs three arguments, KEY NAME MODE: nothing done");
            return kSuccess;
        }
        std::string why;
        if (setRegistryFlag(args[1], args[2], args[3], &why)) return kSuccess;
        tellUsageError(errors, kProgram, "-cr failed: " + why);
        return kInstallFailure;
    }
    // The list of homes is complete before the first folder is touched, since it is built as an
    // argument of the call.
    if (equalsNoCase(option, L"-r")) return removeUserDataFolders(collectProfileHomes(), timings.removal, errors);
    tellUsageError(errors, kProgram,
                   "unknown job '" + VL::Platform::Text::toUtf8(option) + "': nothing done; " + kJobs);
    return kSuccess;
}

}  // namespace VL::Pakrun
