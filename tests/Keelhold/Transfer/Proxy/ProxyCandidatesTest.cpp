#include "Keelhold/Transfer/OsProxySettings.h"
#include "ProxyWorld.h"
#include "Keelhold/Transfer/ProxySelector.h"

#include "support/LogLines.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using VL::Test::candidate;
using VL::Transfer::ProxyCandidate;
using VL::Transfer::proxyTypeToScheme;
using VL::Transfer::TransferImpl::OsProxySettings;
using Schemes = std::vector<std::wstring>;

TEST(ProxyCandidates, SchemesFollowTheTypeAndWhetherThereIsAPassword)
{
    struct Case {
        std::wstring type;
        std::wstring password;
        Schemes schemes;
    };
    const Case cases[] = {
        {L"", L"", {L""}},
        {L"socks5h", L"", {L"socks5h"}},
        {L"SOCKS5", L"pw", {L"socks5"}},
        {L"socks4a", L"", {L"socks4a"}},
        {L"socks4", L"pw", {L"socks4"}},  // asked for exactly: tried, though it cannot carry the password
        {L"SOCKS", L"pw", {L"socks5h", L"socks5"}},
        {L"Socks", L"", {L"socks5h", L"socks5", L"socks4a", L"socks4"}},
        {L"http", L"", {L"http"}},
        {L"HTTPS", L"pw", {L"http"}},
        {L"http-anything", L"", {L"http"}},
        {L"ftp", L"", {}},
        {L"socks6", L"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.schemes, proxyTypeToScheme(candidate(L"h:1", c.type, L"u", c.password)))
            << std::string(c.type.begin(), c.type.end());
    }
    VL::Test::LogLines log;
    EXPECT_TRUE(proxyTypeToScheme(candidate(L"h:1", L"FTP")).empty());
    EXPECT_TRUE(log.has(L"Unknown proxy type: \"ftp\". Only \"http\" and \"socks\" are supported. Ignore this proxy host.",
                        L"INFO"));
}

TEST(ProxyCandidates, ProxyListPiecesGiveTypeAndHost)
{
    struct Case {
        std::wstring list;
        std::vector<ProxyCandidate> expected;
    };
    const Case cases[] = {
        {L"http=proxy:80;https=sproxy:443", {candidate(L"proxy:80", L"http"), candidate(L"sproxy:443", L"https")}},
        {L"  proxy:8080 ;; socks=s:1080 ", {candidate(L"proxy:8080", L""), candidate(L"s:1080", L"socks")}},
        {L"https=http://inner:3128", {candidate(L"inner:3128", L"http")}},
        {L"socks5h://[::1]:1080", {candidate(L"[::1]:1080", L"socks5h")}},
        {L"a=b=c", {candidate(L"b=c", L"a")}},
        {L"", {}},
        {L" ; ;", {}},
    };
    for (const auto& c : cases) {
        std::vector<ProxyCandidate> out;
        EXPECT_EQ(!c.expected.empty(), OsProxySettings::parseProxyList(c.list, out));
        EXPECT_EQ(c.expected, out) << std::string(c.list.begin(), c.list.end());
    }
    // An http and an https entry: two candidates, both tried with "http".
    std::vector<ProxyCandidate> two;
    ASSERT_TRUE(OsProxySettings::parseProxyList(L"http=a:1;https=b:2", two));
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(Schemes{L"http"}, proxyTypeToScheme(two[0]));
    EXPECT_EQ(Schemes{L"http"}, proxyTypeToScheme(two[1]));
}

// The machine's proxies as candidates: credentials from the URL beside the host, never in it.
TEST(ProxyCandidates, DefaultSettingsComeFromTheServicesEnvironmentAndEmptyTheList)
{
    VL::Test::PrivateRoot root;
    VL::Test::ScopedEnv a("http_proxy", nullptr), b("HTTP_PROXY", nullptr), c("all_proxy", nullptr),
        d("ALL_PROXY", nullptr), e("no_proxy", nullptr), f("NO_PROXY", nullptr), g("HTTPS_PROXY", nullptr);
    VL::Test::ScopedEnv https("https_proxy", "http://ann:s%3Acret@proxy.corp:3128/");
    std::vector<ProxyCandidate> list = {candidate(L"old:1", L"http")};
    ASSERT_TRUE(OsProxySettings::getDefaultSettings(list, L"https://mgmt.corp/api/"));
    EXPECT_EQ(std::vector<ProxyCandidate>{candidate(L"proxy.corp:3128", L"http", L"ann", L"s:cret")}, list);

    VL::Test::ScopedEnv skip("no_proxy", ".corp");
    EXPECT_FALSE(OsProxySettings::getDefaultSettings(list, L"https://mgmt.corp/api/"));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(OsProxySettings::getDefaultSettings(list, L"https://other.example/api/"));
}

}  // namespace
