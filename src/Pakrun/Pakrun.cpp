#include "Pakrun/Pakrun.h"

#include "Pakrun/ExitCodes.h"
#include "Pakrun/RegistryFlag.h"
#include "Pakrun/ServiceStop.h"
#include "Pakrun/UserFolders.h"
#include "Platform/Text/NoCase.h"

namespace VL::Pakrun {

int run(const std::vector<std::wstring>& args, std::ostream& errors, const Timings& timings)
{
    using VL::Platform::Text::equalsNoCase;
    if (args.empty()) return kSuccess;
    const std::wstring& option = args[0];
    if (equalsNoCase(option, L"-sd")) return stopAgentService(timings.stop, errors);
    if (equalsNoCase(option, L"-cr")) {
        if (args.size() < 4) return kSuccess;
        return setRegistryFlag(args[1], args[2], args[3]) ? kSuccess : kInstallFailure;
    }
    if (equalsNoCase(option, L"-r")) return removeUserDataFolders(collectProfileHomes(), timings.removal, errors);
    return kSuccess;
}

}  // namespace VL::Pakrun
