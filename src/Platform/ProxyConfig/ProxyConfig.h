#pragma once
// Stands in for the system's default proxy configuration (WinHTTP's machine default) and for a
// user's own proxy configuration (the user's Internet settings), both taken from the places a
// Linux system keeps proxies for its programs:
//   machine  https_proxy, http_proxy, all_proxy of the service's environment; when it names
//            none of them, the same names in the root-owned $VL_ROOT/etc/environment
//   user     the same names in ~/.config/environment.d/*.conf (home from passwd), files read
//            in name order, a later assignment winning
// For each name the lower-case spelling counts first, else the upper-case one; an empty value
// counts as absent. Files count only when regular (never through a link) and at most 64 KiB;
// the machine file also only when root-owned and not writable by group or others. The user's
// files are read with the calling thread's file-system identity: the caller impersonates the
// user first. Desktop settings (dconf, KDE) are not read.
//
// Each proxy comes out as one entry: the proxy as "scheme://host:port" or "host:port" (path
// and query dropped), which the WinHTTP proxy-list parser accepts as one piece, with the
// user and password of the URL's userinfo percent-decoded beside it; userinfo never stays in
// the proxy text. When no_proxy (or NO_PROXY) of the same source matches the host of the
// server URL ("*", the host itself, or a domain the host lies in), that source yields nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VL::Platform {

struct ProxyEntry {
    std::wstring proxy;
    std::wstring user;
    std::wstring password;

    bool operator==(const ProxyEntry&) const = default;
};

using ProxyVariables = std::vector<std::pair<std::wstring, std::wstring>>;

class ProxyConfig {
public:
    // The machine's proxies for a request to `serverUrl`, in the order https, http, all;
    // the same proxy twice is given once.
    static std::vector<ProxyEntry> machineProxies(const std::wstring& serverUrl);
    static std::vector<ProxyEntry> machineProxies(const std::wstring& serverUrl, const ProxyVariables& environment,
                                                  const std::filesystem::path& machineFile);
    // $VL_ROOT/etc/environment
    static std::filesystem::path machineFile();

    // The proxies of the user the calling thread acts as (its file-system uid); nullopt when the
    // account has no home in passwd.
    static std::optional<std::vector<ProxyEntry>> userProxies(const std::wstring& serverUrl);
    static std::vector<ProxyEntry> userProxiesIn(const std::filesystem::path& home, const std::wstring& serverUrl);

    // The proxies one source's variables give (later entries of a name win).
    static std::vector<ProxyEntry> proxiesOf(const ProxyVariables& variables, const std::wstring& serverUrl);
    // One proxy URL as an entry; nullopt when it has no host.
    static std::optional<ProxyEntry> parseProxyUrl(const std::wstring& value);
    // no_proxy's list (separated by "," or blanks) against a host name.
    static bool noProxyMatches(const std::wstring& noProxy, const std::wstring& host);
    // The host of a URL, lower-cased, without brackets, userinfo and port; empty when none.
    static std::wstring hostOfUrl(const std::wstring& url);
    // NAME=value lines of an environment file: "#" comments, an "export " before the name, and
    // one pair of quotes around the value are allowed.
    static ProxyVariables parseEnvironmentText(const std::string& text);
    // The service's own environment.
    static ProxyVariables processEnvironment();
};

}  // namespace VL::Platform
