#pragma once
// The proxies the operating system offers the agent: the machine's default and the user's own
// settings, as proxy candidates for the selector. On this system they come from the
// environment and the environment files (Platform/ProxyConfig); each configured proxy goes
// through the same list parser the Windows proxy lists go through, with the user and password
// of its URL beside it.
#include <string>
#include <vector>

#include "Keelhold/Transfer/ProxySelector.h"

namespace VL::Transfer::TransferImpl {

class OsProxySettings {
public:
    // Both empty `candidates` first and are true when at least one candidate was produced.
    // `serverUrl`: the address the candidates are for (a matching no_proxy skips a source).
    static bool getDefaultSettings(std::vector<ProxyCandidate>& candidates, const std::wstring& serverUrl);
    // The user the calling thread impersonates.
    static bool getUserSettings(std::vector<ProxyCandidate>& candidates, const std::wstring& serverUrl);

    // A proxy list ("[type=][scheme://]host:port" pieces separated by " " or ";"), appended to
    // `candidates`; true when at least one candidate was produced.
    static bool parseProxyList(const std::wstring& list, std::vector<ProxyCandidate>& candidates);
};

}  // namespace VL::Transfer::TransferImpl
