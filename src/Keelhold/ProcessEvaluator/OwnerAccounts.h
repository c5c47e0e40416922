#pragma once
// The owner of an evaluated process as a user of the Settings table: the SYSTEM user for
// LocalSystem and the service accounts (and whenever the process's token cannot be read),
// else the process's own account. The owner's row is created with default settings the first
// time one of its processes is evaluated. No state of their own; every evaluation worker calls
// them at once, and creation serialises on the main store's single write.
#include "Keelhold/ProcessEvaluator/ProcessInfo.h"
#include "VlAgentCommon/Store/Stores.h"

#include <functional>
#include <memory>
#include <string>

namespace VL::Platform {
class Token;
}
namespace VL::UserContextManager {
class UserContextManager;
}

namespace VL::ProcessEvaluator {

// The process-wide objects owner accounts reach, registered once by ServiceGlobals.
struct OwnerAccountSources {
    VL::UserContextManager::UserContextManager* userContexts = nullptr;  // none: tokens are not recorded
    std::function<bool()> driverActive;   // the driver adapter's active flag; none: false
};
void setOwnerAccountSources(const OwnerAccountSources& sources);

namespace ProcessManager {

// The owner's UserUUID through the default main store; empty when no row was found or created.
std::wstring getUser(const ProcessInfo& info, const std::shared_ptr<VL::Platform::Token>& token);
// Adds the new row inside the caller's write (the caller commits); its UserUUID, or empty.
std::wstring createNewUserAccount(VL::Store::MainStoreWriter& writer, const std::wstring& sid,
                                  const std::wstring& userName, const std::wstring& domain,
                                  const std::shared_ptr<VL::Platform::Token>& token);
// True when the process counts as the SYSTEM user: a service account, or a token that
// cannot be read.
bool treatAsSystemUser(const ProcessInfo& info);
// The machine UUID for a new row: that of the first row (lowest SettingsID), else the
// machine GUID, else a new random UUID.
std::wstring getMachineUUID(const VL::Store::MainStoreReader& reader);

}  // namespace ProcessManager
}  // namespace VL::ProcessEvaluator
