/*
 * Turns the platform's proxy entries into candidates. Both getters empty the list, fetch the
 * entries for the server URL and pass them to appendEntries(), which has parseProxyList() split
 * each proxy string and then adds the entry's credentials.
 */
#include "Keelhold/Transfer/OsProxySettings.h"

#include "Platform/ProxyConfig/ProxyConfig.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Transfer::TransferImpl {

namespace {

// ERROR_FILE_NOT_FOUND: the account has no home to read settings from.
constexpr int ErrorNoSettings = 2;

bool appendEntries(const std::vector<VL::Platform::ProxyEntry>& entries, std::vector<ProxyCandidate>& candidates)
{
    for (const auto& entry : entries) {
        std::vector<ProxyCandidate> parsed;
        if (!OsProxySettings::parseProxyList(entry.proxy, parsed)) {
            continue;
        }
        for (auto& candidate : parsed) {
            candidate.user = entry.user;
            candidate.password = entry.password;
            candidates.push_back(std::move(candidate));
        }
    }
    // Looks at the whole list, which is right only because both callers clear it first.
    return !candidates.empty();
}

}  // namespace

bool OsProxySettings::getDefaultSettings(std::vector<ProxyCandidate>& candidates, const std::wstring& serverUrl)
{
    candidates.clear();
    return appendEntries(VL::Platform::ProxyConfig::machineProxies(serverUrl), candidates);
}

bool OsProxySettings::getUserSettings(std::vector<ProxyCandidate>& candidates, const std::wstring& serverUrl)
{
    candidates.clear();
    const auto entries = VL::Platform::ProxyConfig::userProxies(serverUrl);
    // No value means that the settings could not be read; an empty list is a successful read
    // without proxies and returns false without this log line.
    if (!entries) {
        DbgPrintW(L"Getting user proxy settings failed. Error=%d.", ErrorNoSettings);
        return false;
    }
    return appendEntries(*entries, candidates);
}

bool OsProxySettings::parseProxyList(const std::wstring& list, std::vector<ProxyCandidate>& candidates)
{
    bool produced = false;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find_first_of(L" ;", start);
        if (end == std::wstring::npos) {
            end = list.size();
        }
        std::wstring piece = list.substr(start, end - start);
        // Steps over the separator; for the last piece this goes past the end, which ends the
        // loop. Two separators in a row, as in "a; b", give an empty piece that is skipped.
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        ProxyCandidate candidate;
        if (const std::size_t eq = piece.find(L'='); eq != std::wstring::npos) {
            candidate.type = piece.substr(0, eq);
            piece = piece.substr(eq + 1);
        }
        if (const std::size_t sep = piece.find(L"://"); sep != std::wstring::npos) {
            candidate.type = piece.substr(0, sep);
            piece = piece.substr(sep + 3);
        }
        candidate.host = piece;
        candidates.push_back(std::move(candidate));
        produced = true;
    }
    return produced;
}

}  // namespace VL::Transfer::TransferImpl
