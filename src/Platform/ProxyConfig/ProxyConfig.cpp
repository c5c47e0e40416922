/*
 * Turns proxy variables into an ordered list of proxies for one server URL. Name/value pairs are
 * gathered from the process environment, a machine file or a user's .conf files, in assignment
 * order; proxiesOf then applies the exclusion list and parses each proxy URL. Nothing is cached,
 * so each call reads its source afresh. userProxies takes the account from the thread's
 * file-system uid, so the thread must already act as that user when it is called.
 */
#include "Platform/ProxyConfig/ProxyConfig.h"

#include "Platform/Text/NoCase.h"

#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <system_error>

#include "Platform/Accounts/Accounts.h"
#include "Platform/Environment/UserEnvironmentBlock.h"
#include "Platform/File/ReadConfigFile.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Process/ThreadIdentity.h"
#include "Platform/Text/Hex.h"
#include "Platform/Text/Utf.h"

extern char** environ;

namespace VL::Platform {

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

// In the order their proxies are tried.
const wchar_t* const kProxyNames[] = {L"https_proxy", L"http_proxy", L"all_proxy"};
const wchar_t* const kNoProxyName = L"no_proxy";

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring trim(const std::wstring& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The last non-empty value of exactly this name; empty when none.
std::wstring valueOf(const ProxyVariables& variables, const std::wstring& name)
{
    std::wstring value;
    // The scan does not stop at the first hit, so a later assignment replaces an earlier one, even
    // with an empty value; lookup then turns to the upper-case name.
    for (const auto& [key, v] : variables) {
        if (key == name) value = v;
    }
    return value;
}

// The lower-case spelling first, else the upper-case one.
std::wstring lookup(const ProxyVariables& variables, const std::wstring& lowerName)
{
    std::wstring value = valueOf(variables, lowerName);
    return value.empty() ? valueOf(variables, VL::Platform::Text::upperCase(lowerName)) : value;
}

// Decides whether the environment is used at all. no_proxy alone does not count, while a value
// that later fails to parse does.
bool namesAProxy(const ProxyVariables& variables)
{
    return std::any_of(std::begin(kProxyNames), std::end(kProxyNames),
                       [&](const wchar_t* name) { return !lookup(variables, name).empty(); });
}

std::wstring percentDecode(const std::wstring& text)
{
    // Decoding works on UTF-8 bytes because one character may span several escapes: "%C3%A9"
    // becomes two bytes and then a single "é". An incomplete or non-hex escape such as "50%" is
    // kept as written.
    const std::string bytes = Text::toUtf8(text);
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '%' && i + 2 < bytes.size()) {
            const int high = Text::hexDigitValue(bytes[i + 1]);
            const int low = Text::hexDigitValue(bytes[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(bytes[i]);
    }
    return Text::fromUtf8(out);
}

// What may stand in a proxy's host and port: anything else (blanks, ";", "=", controls) would
// change how the proxy list is split or reach the transfer's options.
bool isHostCharacter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
           c == L'-' || c == L'_' || c == L':' || c == L'[' || c == L']' || c == L'%';
}

bool isSchemeCharacter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'+' ||
           c == L'-' || c == L'.';
}

// The authority of a URL (between "://" or the start, and the first "/", "?" or "#").
std::wstring authorityOf(const std::wstring& url, std::wstring* scheme = nullptr)
{
    std::wstring rest = url;
    const std::size_t sep = url.find(L"://");
    if (sep != std::wstring::npos) {
        if (scheme) *scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }
    return rest.substr(0, rest.find_first_of(L"/?#"));
}

// "host" of "host", "host:port", "[v6]" or "[v6]:port".
std::wstring hostOfAuthority(const std::wstring& hostPort)
{
    // "[::1]:8080" gives "::1". If the closing bracket is absent, everything after the opening one
    // is taken as the host.
    if (!hostPort.empty() && hostPort[0] == L'[') {
        const std::size_t close = hostPort.find(L']');
        return close == std::wstring::npos ? hostPort.substr(1) : hostPort.substr(1, close - 1);
    }
    // More than one ":" without brackets: an IPv6 address written bare.
    if (std::count(hostPort.begin(), hostPort.end(), L':') > 1) return hostPort;
    // ":8080" gives an empty host, which parseProxyUrl rejects.
    return hostPort.substr(0, hostPort.find(L':'));
}

std::vector<std::filesystem::path> confFilesIn(const std::filesystem::path& folder)
{
    // A folder that is absent or can't be opened gives an empty list, and an error midway ends the
    // listing with the files found so far.
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) files.push_back(it->path());
    }
    // Directory order is unspecified, and later files override earlier ones, so sorting is what
    // makes the result predictable.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

}  // namespace

std::filesystem::path ProxyConfig::machineFile() { return Locations::root() / "etc/environment"; }

std::vector<ProxyEntry> ProxyConfig::machineProxies(const std::wstring& serverUrl)
{
    return machineProxies(serverUrl, processEnvironment(), machineFile());
}

std::vector<ProxyEntry> ProxyConfig::machineProxies(const std::wstring& serverUrl, const ProxyVariables& environment,
                                                    const std::filesystem::path& file)
{
    // One source is chosen as a whole. If the environment names a proxy but its no_proxy matches
    // the server, the result is empty and the file is not consulted.
    if (namesAProxy(environment)) return proxiesOf(environment, serverUrl);
    const auto text = readConfigFile(file, kMaxFileBytes, FileTrust::RootOrSelf);
    return text ? proxiesOf(parseEnvironmentText(*text), serverUrl) : std::vector<ProxyEntry>{};
}

std::optional<std::vector<ProxyEntry>> ProxyConfig::userProxies(const std::wstring& serverUrl)
{
    // An absent or empty home gives nullopt; an empty list instead means that the home was
    // searched and gave no proxy for this server.
    const auto home = Accounts::homeOfUser(ThreadIdentity::currentFsUid());
    if (!home || home->empty()) return std::nullopt;
    return userProxiesIn(std::filesystem::path(Text::toUtf8(*home)), serverUrl);
}

std::vector<ProxyEntry> ProxyConfig::userProxiesIn(const std::filesystem::path& home, const std::wstring& serverUrl)
{
    ProxyVariables variables;
    // All files feed one list before anything is evaluated, so "20.conf" can override "10.conf",
    // and a no_proxy in one file also governs proxies named in another. A file that can't be read
    // is skipped without dropping the rest.
    for (const auto& file : confFilesIn(home / ".config/environment.d")) {
        const auto text = readConfigFile(file, kMaxFileBytes, FileTrust::AnyOwner);
        if (!text) continue;
        for (auto& entry : parseEnvironmentText(*text)) variables.push_back(std::move(entry));
    }
    return proxiesOf(variables, serverUrl);
}

std::vector<ProxyEntry> ProxyConfig::proxiesOf(const ProxyVariables& variables, const std::wstring& serverUrl)
{
    if (noProxyMatches(lookup(variables, kNoProxyName), hostOfUrl(serverUrl))) return {};
    std::vector<ProxyEntry> entries;
    for (const wchar_t* name : kProxyNames) {
        const auto entry = parseProxyUrl(lookup(variables, name));
        // An unset name arrives as an empty string and parses to nullopt. Equality includes user
        // and password, so the same proxy with different credentials stays as two entries.
        if (entry && std::find(entries.begin(), entries.end(), *entry) == entries.end()) entries.push_back(*entry);
    }
    return entries;
}

std::optional<ProxyEntry> ProxyConfig::parseProxyUrl(const std::wstring& value)
{
    std::wstring scheme;
    const std::wstring authority = authorityOf(trim(value), &scheme);
    // The last "@" ends the userinfo, so a password may contain one: "u:p@ss@h:8080" splits into
    // "u:p@ss" and "h:8080".
    const std::size_t at = authority.rfind(L'@');
    const std::wstring hostPort = at == std::wstring::npos ? authority : authority.substr(at + 1);
    // These checks run on the undecoded text that goes into the proxy entry, so a refused
    // character in host, port or scheme rejects the whole value rather than being removed.
    if (hostPort.empty() || hostOfAuthority(hostPort).empty() ||
        !std::all_of(hostPort.begin(), hostPort.end(), isHostCharacter) ||
        !std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter)) {
        return std::nullopt;
    }
    ProxyEntry entry;
    entry.proxy = scheme.empty() ? hostPort : scheme + L"://" + hostPort;
    if (at != std::wstring::npos) {
        const std::wstring userInfo = authority.substr(0, at);
        // The split at the first colon comes before decoding, so an escaped colon stays in its
        // part: "a%3Ab:c" gives user "a:b" and password "c". Without a colon the whole text is the
        // user.
        const std::size_t colon = userInfo.find(L':');
        entry.user = percentDecode(userInfo.substr(0, colon));
        if (colon != std::wstring::npos) entry.password = percentDecode(userInfo.substr(colon + 1));
    }
    return entry;
}

bool ProxyConfig::noProxyMatches(const std::wstring& noProxy, const std::wstring& host)
{
    const std::wstring target = VL::Platform::Text::lowerCase(host);
    std::size_t start = 0;
    // After the last item start becomes size + 1, which ends the loop; an empty list makes one
    // pass with an empty item and returns false.
    while (start <= noProxy.size()) {
        std::size_t end = noProxy.find_first_of(L", \t", start);
        if (end == std::wstring::npos) end = noProxy.size();
        std::wstring entry = noProxy.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        // Tested before the host is looked at, so "*" matches even a URL that has no host.
        if (entry == L"*") return true;
        // A port in the item is dropped, so "example.com:8080" excludes that host on every port.
        // Leading dots go too, which lets ".example.com" match "example.com" itself.
        entry = VL::Platform::Text::lowerCase(hostOfAuthority(entry));
        while (!entry.empty() && entry[0] == L'.') entry.erase(0, 1);
        if (entry.empty() || target.empty()) continue;
        if (target == entry) return true;
        // The character before the suffix must be a dot. With "example.com" (11),
        // "api.example.com" (15) has a dot at index 3 and matches; "myexample.com" (13) has "y" at
        // index 1 and does not.
        if (target.size() > entry.size() && target.compare(target.size() - entry.size(), entry.size(), entry) == 0 &&
            target[target.size() - entry.size() - 1] == L'.') {
            return true;
        }
    }
    return false;
}

std::wstring ProxyConfig::hostOfUrl(const std::wstring& url)
{
    const std::wstring authority = authorityOf(url);
    const std::size_t at = authority.rfind(L'@');
    return VL::Platform::Text::lowerCase(hostOfAuthority(at == std::wstring::npos ? authority : authority.substr(at + 1)));
}

ProxyVariables ProxyConfig::parseEnvironmentText(const std::string& text)
{
    ProxyVariables out;
    for (auto& [key, value] : UserEnvironmentBlock::parseMachineText(text)) {
        std::wstring name = trim(key);
        // "export" is removed just when a blank follows it, so a name such as "exported" stays
        // whole.
        if (name.rfind(L"export", 0) == 0 && name.size() > 6 && isBlank(name[6])) name = trim(name.substr(6));
        if (name.empty() || name[0] == L'#') continue;
        std::wstring v = trim(value);
        // The length test keeps a lone quote from serving as both ends. Trimming comes first, so
        // blanks inside the quotes survive this step.
        if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        out.emplace_back(std::move(name), std::move(v));
    }
    return out;
}

ProxyVariables ProxyConfig::processEnvironment()
{
    ProxyVariables out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t eq = text.find('=');
        // Entries without "=" or with an empty name are skipped. Splitting at the first "=" leaves
        // later ones in the value.
        if (eq == std::string::npos || eq == 0) continue;
        const std::wstring name = Text::fromUtf8(text.substr(0, eq));
        const std::wstring low = VL::Platform::Text::lowerCase(name);
        const bool wanted = low == kNoProxyName || std::any_of(std::begin(kProxyNames), std::end(kProxyNames),
                                                               [&](const wchar_t* n) { return low == n; });
        // The filter ignores case, but the original spelling is stored because lookup prefers
        // lower case over upper case. A mixed form such as "Http_Proxy" is stored too, yet lookup
        // does not find it.
        if (wanted) out.emplace_back(name, Text::fromUtf8(text.substr(eq + 1)));
    }
    return out;
}

}  // namespace VL::Platform
