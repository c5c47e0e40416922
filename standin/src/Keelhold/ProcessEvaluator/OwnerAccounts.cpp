/*
 * Maps a process owner to a row of the settings table and returns the identifiers stored there,
 * with an empty string standing for no row.
 */
#include "Keelhold/ProcessEvaluator/OwnerAccounts.h"

namespace VL::ProcessEvaluator::ProcessManager {

std::wstring getUser(const ProcessInfo& info, const std::shared_ptr<VL::Platform::Token>&)
{
    // An empty owner SID is looked up as the local system account, so such a process gets that
    // account's user UUID.
    const std::wstring sid = treatAsSystemUser(info) ? VL::Platform::Token::LocalSystemSid : info.ownerSid;
    VL::Store::MainStoreReader reader;
    const auto row = reader.selectSettingsEntityByUUIDOrSID(sid);
    return row ? row->UserUUID : std::wstring();
}

std::wstring createNewUserAccount(VL::Store::MainStoreWriter&, const std::wstring&, const std::wstring&,
                                  const std::wstring&, const std::shared_ptr<VL::Platform::Token>&)
{
    return {};
}

bool treatAsSystemUser(const ProcessInfo& info)
{
    return info.ownerSid.empty() || info.ownerSid == VL::Platform::Token::LocalSystemSid;
}

std::wstring getMachineUUID(VL::Store::MainStoreReader& reader)
{
    // Takes the machine UUID from the first row returned.
    const auto rows = reader.select<VL::DBAdapter::Entities::SettingsEntity>();
    return rows.empty() ? std::wstring() : rows.front()->MachineUUID;
}

}  // namespace VL::ProcessEvaluator::ProcessManager
