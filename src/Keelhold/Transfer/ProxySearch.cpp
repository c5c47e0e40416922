/*
 * Looks for proxy settings with which a HEAD request reaches the server. checkAllOptions() goes
 * through the sources in turn, checkOption() tries one candidate under the schemes its type
 * allows, and checkConnectivity() sends the request and judges the answer. The winner is published
 * under _settingsMutex as a proxy string and credentials. _stop is read between the steps, and
 * since a stopped check also returns false, checkAllOptions() reads it again after a failure.
 */
#include "Keelhold/Transfer/ProxySelector.h"

#include "Platform/Text/NoCase.h"

#include <cwctype>
#include <exception>

#include "Keelhold/ProcessProvider/ImpersonateUser.h"
#include "Keelhold/Transfer/EncryptedValue.h"
#include "Keelhold/Transfer/OsProxySettings.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Transfer/Transfer.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"

// The candidate search: the server's proxy, the installer's, each user's, the machine's, then
// direct; the first whose check reaches the server wins.
namespace VL::Transfer {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;

namespace {

constexpr const wchar_t* SystemSid = L"S-1-5-18";
constexpr const char* ServerUuidHeader = "X-VELMX-Server-UUID";
// The installer's proxy credentials are a secret: they live in the root-only key, not beside
// the proxy host in the agent key.
constexpr const wchar_t* ProxyAuthValue = L"ProxyAuth";

// Without a scheme the bare host is returned; the direct candidate, with both empty, therefore
// gives an empty string.
std::wstring proxyStringOf(const std::wstring& scheme, const std::wstring& host)
{
    return scheme.empty() ? host : scheme + L"://" + host;
}

std::wstring credentialsOf(const ProxyCandidate& candidate)
{
    return candidate.password.empty() ? candidate.user : candidate.user + L":" + candidate.password;
}

// A configured host written as "user:password@host:port" keeps its userinfo out of the proxy
// string (which is logged and handed on); it becomes the credentials unless some are set.
void moveUserinfo(ProxyCandidate& candidate)
{
    // Searches from the right because a password may hold "@": "user:p@ss@proxy:8080" splits into
    // "user:p@ss" and "proxy:8080".
    const std::size_t at = candidate.host.rfind(L'@');
    if (at == std::wstring::npos) {
        return;
    }
    const std::wstring userinfo = candidate.host.substr(0, at);
    candidate.host = candidate.host.substr(at + 1);
    // The host has lost its userinfo by now in either case; credentials set elsewhere win over it.
    if (candidate.user.empty() && candidate.password.empty()) {
        const std::size_t colon = userinfo.find(L':');
        candidate.user = userinfo.substr(0, colon);
        candidate.password = colon == std::wstring::npos ? std::wstring() : userinfo.substr(colon + 1);
    }
}

std::shared_ptr<SettingsEntity> readSystemRow()
{
    try {
        VL::Store::MainStoreReader reader;
        return reader.selectSettingsEntityByUUIDOrSID(SystemSid);
    } catch (const std::exception&) {
        // No store yet, or it cannot be read: the checks go to the connectivity address.
        return nullptr;
    }
}

std::wstring checkUrlOf(const SettingsEntity* row)
{
    return row ? buildUserResourceUrl(*row) : buildConnectivityUrl();
}

std::wstring readProxyAuth()
{
    const auto value = VL::Platform::Registry::readValue(kSecretsRegistryKey, ProxyAuthValue);
    if (!value) {
        return {};
    }
    return value->asString().value_or(std::wstring());
}

}  // namespace

// Returns the schemes in the order they are to be tried. An empty list drops the candidate, since
// checkOption() then has nothing to try.
std::vector<std::wstring> proxyTypeToScheme(const ProxyCandidate& candidate)
{
    const std::wstring type = VL::Platform::Text::lowerCase(candidate.type);
    if (type.empty()) {
        // One empty scheme, not an empty list: a candidate without a type, the direct one
        // included, still gets one check.
        return {L""};
    }
    if (type == L"socks5h" || type == L"socks5" || type == L"socks4a" || type == L"socks4") {
        return {type};
    }
    if (type == L"socks") {
        // SOCKS4 carries no password: only offered when none is needed.
        if (candidate.password.empty()) {
            return {L"socks5h", L"socks5", L"socks4a", L"socks4"};
        }
        return {L"socks5h", L"socks5"};
    }
    // A prefix test, so "https" also gives "http".
    if (type.rfind(L"http", 0) == 0) {
        return {L"http"};
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP,
           L"Unknown proxy type: \"%s\". Only \"http\" and \"socks\" are supported. Ignore this proxy host.", type);
    return {};
}

// Carries out one search on the selector's thread. `outcome` steers it: a source is asked only
// while it is still Failed. Won replaces the settings, Failed keeps the old ones, and both clear
// _pending; Stopped leaves before either happens.
void ProxySelector::checkAllOptions()
{
    if (_stop.load()) {
        return;
    }
    VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"ProxySelector was called to find working network settings (proxy).");
    const std::shared_ptr<SettingsEntity> systemRow = readSystemRow();
    const SettingsEntity* row = systemRow.get();

    enum class Outcome { Won, Failed, Stopped };
    ProxyCandidate winner;
    // Stopping is seen between candidates: the search then ends without a change and stays
    // pending (start() clears it).
    const auto attempt = [&](ProxyCandidate candidate) {
        if (_stop.load()) {
            return Outcome::Stopped;
        }
        if (!checkOption(row, candidate)) {
            // A stop during the check also shows up as a failed check; without this second look
            // the search would go on to the next source.
            return _stop.load() ? Outcome::Stopped : Outcome::Failed;
        }
        winner = std::move(candidate);
        return Outcome::Won;
    };

    Outcome outcome = Outcome::Failed;
    // The proxy the server configured.
    if (row && row->ProxyUseSystemSettings != -1 && !row->ProxyAddress.empty()) {
        ProxyCandidate candidate;
        candidate.host = row->ProxyAddress;
        candidate.type = row->ProxyProtocol;
        candidate.user = row->ProxyAuthUser;
        candidate.password = row->ProxyAuthPassword;
        candidate.useSystemSettings = row->ProxyUseSystemSettings == 1;
        moveUserinfo(candidate);
        outcome = attempt(std::move(candidate));
    }
    // The proxy the installer wrote; "yes" means "use the system's", which the later
    // candidates cover.
    if (outcome == Outcome::Failed) {
        ProxyCandidate candidate;
        candidate.host = getProxyHost();
        candidate.type = getProxyMode();
        candidate.useSystemSettings = VL::Platform::Text::lowerCase(candidate.type) == L"yes";
        if (!candidate.host.empty() && !candidate.useSystemSettings) {
            const std::wstring auth = readProxyAuth();
            const std::size_t colon = auth.find(L':');
            // An empty value leaves user and password empty, so userinfo in the host can still
            // supply them. Only the first colon splits: "user:a:b" gives the password "a:b".
            candidate.user = auth.substr(0, colon);
            candidate.password = colon == std::wstring::npos ? std::wstring() : auth.substr(colon + 1);
            moveUserinfo(candidate);
            outcome = attempt(std::move(candidate));
        }
    }
    // The users' own settings.
    if (outcome == Outcome::Failed) {
        if (_stop.load()) {
            outcome = Outcome::Stopped;
        } else if (ProxyCandidate candidate; checkUserSettings(row, candidate)) {
            winner = std::move(candidate);
            outcome = Outcome::Won;
        } else if (_stop.load()) {
            // checkUserSettings() returns false both when stopped and when no user's proxy works;
            // only the flag tells them apart.
            outcome = Outcome::Stopped;
        }
    }
    // The machine's default.
    if (outcome == Outcome::Failed) {
        std::vector<ProxyCandidate> candidates;
        TransferImpl::OsProxySettings::getDefaultSettings(candidates, checkUrlOf(row));
        for (auto& candidate : candidates) {
            outcome = attempt(std::move(candidate));
            if (outcome != Outcome::Failed) {
                break;
            }
        }
    }
    // Direct.
    if (outcome == Outcome::Failed) {
        outcome = attempt(ProxyCandidate{});
    }

    if (outcome == Outcome::Stopped) {
        return;
    }
    if (outcome == Outcome::Won) {
        const std::wstring proxy = proxyStringOf(winner.type, winner.host);
        const std::wstring credentials = credentialsOf(winner);
        VL_LOG(LogLevel::INFO, LogCategory::HTTP,
               L"From now on, we will use the following proxy string = \"%s\". Using authentication = %d", proxy,
               credentials.empty() ? 0 : 1);
        // Converted before the lock is taken, so readers wait only for two swaps. Both strings
        // change under one lock, so getProxySettings() cannot pair a new proxy with old
        // credentials.
        std::string narrowProxy = VL::Platform::Text::toUtf8(proxy);
        std::string narrowCredentials = VL::Platform::Text::toUtf8(credentials);
        std::lock_guard lock(_settingsMutex);
        _proxy.swap(narrowProxy);
        _credentials.swap(narrowCredentials);
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"ProxySelector job finishes now.");
    // Reached after a failed search too; from here on requestSearch() accepts a new request.
    _pending.store(false);
}

bool ProxySelector::checkOption(const SettingsEntity* systemRow, ProxyCandidate& candidate)
{
    const std::wstring url = checkUrlOf(systemRow);
    if (url.empty()) {
        return false;
    }
    bool timedOutBefore = false;
    for (const std::wstring& scheme : proxyTypeToScheme(candidate)) {
        if (_stop.load()) {
            return false;
        }
        TransferRequest request;
        request.url = narrowUrl(url);
        request.proxy = VL::Platform::Text::toUtf8(proxyStringOf(scheme, candidate.host));
        request.proxyCredentials = VL::Platform::Text::toUtf8(credentialsOf(candidate));
        // After one timeout the remaining schemes get the short limit. If "socks5h" times out for
        // a "socks" candidate without a password, the other three are given _shortCheckTimeout
        // each, so a dead host does not cost four full waits.
        const int seconds = timedOutBefore ? _shortCheckTimeout : _checkTimeout;
        request.connectTimeout = seconds;
        request.timeout = seconds;
        request.stop = &_stop;
        if (checkConnectivity(systemRow, request)) {
            candidate.type = scheme;
            return true;
        }
        timedOutBefore = timedOutBefore || request.timedOut;
    }
    return false;
}

bool ProxySelector::checkConnectivity(const SettingsEntity* systemRow, TransferRequest& request)
{
    request.method = MethodHead;
    VL_LOG(LogLevel::INFO, LogCategory::HTTP,
           L"Checking if proxy settings work. Proxy string = \"%S\". Using authentication = %d", request.proxy,
           request.proxyCredentials.empty() ? 0 : 1);
    Transfer transfer;
    const std::int32_t code = transfer.receive(request);
    const std::string serverUuid = request.responseHeaders.getValue(ServerUuidHeader);
    // The header is the sign that the server itself answered. An answer without it, such as a
    // proxy's own error page, fails whatever its status.
    if (serverUuid.empty()) {
        return false;
    }
    // With a stored ServerUUID the answer has to come from that very server; without a row or a
    // stored value, a non-empty header is enough.
    if (systemRow && !systemRow->ServerUUID.empty() && serverUuid != VL::Platform::Text::toUtf8(systemRow->ServerUUID)) {
        return false;
    }
    // 4xx passes because the route to the server is what is tested: 404 with the right header
    // means a working proxy, while 503 fails the check.
    return code >= 200 && code <= 499;
}

// Tries the proxies of users who are active or logged on and stops at the first that works;
// `candidate` is written only then. A user without a token, or whose impersonation fails, is
// skipped.
bool ProxySelector::checkUserSettings(const SettingsEntity* systemRow, ProxyCandidate& candidate)
{
    VL::UserContextManager::UserContextManager* users = userContextSource();
    if (!users) {
        return false;
    }
    const std::wstring url = checkUrlOf(systemRow);
    for (VL::UserContextManager::UserContext* context : users->getAllUserContexts()) {
        if (_stop.load()) {
            return false;
        }
        if (!context->isActive() && !context->isLoggedOn()) {
            continue;
        }
        std::shared_ptr<VL::Platform::Token> token = context->getToken();
        if (!token) {
            continue;
        }
        VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Trying to get proxy settings of user with SID=\"%s\"",
               context->getSid());
        std::vector<ProxyCandidate> candidates;
        {
            // Reverted before any check: the checks run as the service.
            VL::ProcessProvider::ImpersonateUser impersonation(token);
            // Without impersonation the settings read below would be those of the service account,
            // not the user's.
            if (!impersonation.impersonated) {
                continue;
            }
            TransferImpl::OsProxySettings::getUserSettings(candidates, url);
        }
        for (ProxyCandidate& userCandidate : candidates) {
            if (_stop.load()) {
                return false;
            }
            if (checkOption(systemRow, userCandidate)) {
                candidate = userCandidate;
                return true;
            }
        }
    }
    return false;
}

}  // namespace VL::Transfer
