#include "Keelhold/Transfer/ProxySelector.h"

// Placeholder until the candidate search lands: every search finds nothing.
namespace VL::Transfer {

std::vector<std::wstring> proxyTypeToScheme(const ProxyCandidate&) { return {}; }

void ProxySelector::checkAllOptions() { _pending.store(false); }

bool ProxySelector::checkOption(const VL::DBAdapter::Entities::SettingsEntity*, ProxyCandidate&) { return false; }

}  // namespace VL::Transfer
