#include "Platform/ProxyConfig/ProxyConfig.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using VL::Platform::ProxyConfig;
using VL::Platform::ProxyEntry;
using VL::Platform::ProxyVariables;

namespace {

const std::wstring Server = L"https://mgmt.corp.example:8443/vlserver/level-0/mime-api/";

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

TEST(ProxyConfig, ProxyUrlsKeepSchemeHostAndPortAndMoveUserinfoOut)
{
    struct Case {
        std::wstring value;
        std::optional<ProxyEntry> expected;
    };
    const Case cases[] = {
        {L"http://proxy.corp:3128", ProxyEntry{L"http://proxy.corp:3128", L"", L""}},
        {L"  http://proxy.corp:3128/  ", ProxyEntry{L"http://proxy.corp:3128", L"", L""}},
        {L"proxy.corp:8080", ProxyEntry{L"proxy.corp:8080", L"", L""}},
        {L"http://ann%40corp:p%3Aw%25d@proxy:3128/path?q=1", ProxyEntry{L"http://proxy:3128", L"ann@corp", L"p:w%d"}},
        {L"socks5h://bob@[::1]:1080", ProxyEntry{L"socks5h://[::1]:1080", L"bob", L""}},
        {L"http://bob:@proxy:1", ProxyEntry{L"http://proxy:1", L"bob", L""}},
        {L"http://a:b@c@proxy:1", ProxyEntry{L"http://proxy:1", L"a", L"b@c"}},
        {L"http://%E2%82%ACuser:x@proxy:1", ProxyEntry{L"http://proxy:1", L"\u20acuser", L"x"}},
        {L"http://bad%zzpct:x@proxy:1", ProxyEntry{L"http://proxy:1", L"bad%zzpct", L"x"}},
        {L"", std::nullopt},
        {L"http://", std::nullopt},
        {L"http://user:pw@", std::nullopt},
        {L"http://:3128", std::nullopt},
        {L"http://a b:1", std::nullopt},
        {L"http://p;other:1", std::nullopt},
        {L"http=p:1", std::nullopt},
        {L"ht tp://p:1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, ProxyConfig::parseProxyUrl(c.value)) << std::string(c.value.begin(), c.value.end());
    }
}

TEST(ProxyConfig, NoProxyMatchesAllExactOrDomainSuffix)
{
    struct Case {
        std::wstring list;
        std::wstring host;
        bool matches;
    };
    const Case cases[] = {
        {L"*", L"mgmt.corp.example", true},
        {L"localhost, *", L"mgmt.corp.example", true},
        {L"mgmt.corp.example", L"mgmt.corp.example", true},
        {L"MGMT.Corp.Example", L"mgmt.corp.example", true},
        {L"corp.example", L"mgmt.corp.example", true},
        {L".corp.example", L"mgmt.corp.example", true},
        {L"localhost,127.0.0.1 .example", L"mgmt.corp.example", true},
        {L"corp.example:8443", L"mgmt.corp.example", true},
        {L"rp.example", L"mgmt.corp.example", false},
        {L"other.example", L"mgmt.corp.example", false},
        {L"mgmt.corp.example.net", L"mgmt.corp.example", false},
        {L"", L"mgmt.corp.example", false},
        {L" , ,", L"mgmt.corp.example", false},
        {L"[::1]", L"::1", true},
        {L"127.0.0.1", L"127.0.0.1", true},
        {L"example", L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.matches, ProxyConfig::noProxyMatches(c.list, c.host))
            << std::string(c.list.begin(), c.list.end()) << " / " << std::string(c.host.begin(), c.host.end());
    }
}

TEST(ProxyConfig, HostOfUrl)
{
    EXPECT_EQ(L"mgmt.corp.example", ProxyConfig::hostOfUrl(Server));
    EXPECT_EQ(L"mgmt.corp.example", ProxyConfig::hostOfUrl(L"HTTP://u:p@MGMT.corp.example/x?y#z"));
    EXPECT_EQ(L"::1", ProxyConfig::hostOfUrl(L"http://[::1]:8080/a"));
    EXPECT_EQ(L"127.0.0.1", ProxyConfig::hostOfUrl(L"http://127.0.0.1:8080"));
    EXPECT_EQ(L"", ProxyConfig::hostOfUrl(L""));
}

TEST(ProxyConfig, OneSourceGivesHttpsHttpAllLowerCaseFirstEachOnce)
{
    const ProxyVariables variables = {
        {L"HTTPS_PROXY", L"http://upper-https:1"},
        {L"https_proxy", L"http://lower-https:1"},
        {L"http_proxy", L""},  // empty: the upper-case name counts
        {L"HTTP_PROXY", L"http://upper-http:2"},
        {L"all_proxy", L"http://lower-https:1"},  // the same proxy again
        {L"https_proxy", L"http://u:p@later-https:1"},  // a later entry of a name wins
    };
    const std::vector<ProxyEntry> expected = {
        {L"http://later-https:1", L"u", L"p"},
        {L"http://upper-http:2", L"", L""},
        {L"http://lower-https:1", L"", L""},
    };
    EXPECT_EQ(expected, ProxyConfig::proxiesOf(variables, Server));

    ProxyVariables skipped = variables;
    skipped.emplace_back(L"NO_PROXY", L"localhost,.corp.example");
    EXPECT_TRUE(ProxyConfig::proxiesOf(skipped, Server).empty());
    skipped.emplace_back(L"no_proxy", L"localhost");  // the lower-case list wins and does not match
    EXPECT_EQ(expected, ProxyConfig::proxiesOf(skipped, Server));
}

TEST(ProxyConfig, EnvironmentTextAllowsCommentsExportAndQuotes)
{
    const ProxyVariables expected = {
        {L"http_proxy", L"http://a:1"},
        {L"https_proxy", L"http://b:2"},
        {L"all_proxy", L"socks5://c:3"},
        {L"no_proxy", L"x, y"},
    };
    EXPECT_EQ(expected, ProxyConfig::parseEnvironmentText("# comment\n"
                                                          "http_proxy=http://a:1\r\n"
                                                          "export https_proxy=\"http://b:2\"\n"
                                                          "  # indented comment=1\n"
                                                          "all_proxy='socks5://c:3'\n"
                                                          "no_proxy=\"x, y\"\n"
                                                          "no equals\n"));
}

class ProxyConfigFiles : public ::testing::Test {
protected:
    VL::Test::PrivateRoot root;
    VL::Test::TempDir home;
};

TEST_F(ProxyConfigFiles, MachineProxiesComeFromTheEnvironmentElseTheRootOwnedFile)
{
    const auto file = ProxyConfig::machineFile();
    EXPECT_EQ(root.path() / "etc/environment", file);
    writeFile(file, "https_proxy=http://file-user:secret@file-proxy:3128\nno_proxy=localhost\n", 0644);
    const ProxyVariables none = {{L"no_proxy", L"other"}};
    const ProxyVariables named = {{L"http_proxy", L"env-proxy:8080"}};
    const ProxyVariables namedSkipped = {{L"http_proxy", L"env-proxy:8080"}, {L"no_proxy", L"*"}};

    EXPECT_EQ((std::vector<ProxyEntry>{{L"http://file-proxy:3128", L"file-user", L"secret"}}),
              ProxyConfig::machineProxies(Server, none, file));
    EXPECT_EQ((std::vector<ProxyEntry>{{L"env-proxy:8080", L"", L""}}), ProxyConfig::machineProxies(Server, named, file));
    // The environment names a proxy, so it alone decides; its no_proxy does not send us to the file.
    EXPECT_TRUE(ProxyConfig::machineProxies(Server, namedSkipped, file).empty());

    // The service's own environment.
    {
        VL::Test::ScopedEnv a("https_proxy", nullptr), b("HTTPS_PROXY", nullptr), c("all_proxy", nullptr),
            d("ALL_PROXY", nullptr), e("no_proxy", nullptr), f("NO_PROXY", nullptr), g("http_proxy", nullptr);
        VL::Test::ScopedEnv h("HTTP_PROXY", "http://process-proxy:81");
        EXPECT_EQ((std::vector<ProxyEntry>{{L"http://process-proxy:81", L"", L""}}), ProxyConfig::machineProxies(Server));
    }

    // A file others may change, or one reached through a link, decides nothing.
    writeFile(file, "https_proxy=http://file-proxy:3128\n", 0664);
    EXPECT_TRUE(ProxyConfig::machineProxies(Server, none, file).empty());
    const auto real = home / "environment";
    writeFile(real, "https_proxy=http://file-proxy:3128\n", 0644);
    std::filesystem::remove(file);
    std::filesystem::create_symlink(real, file);
    EXPECT_TRUE(ProxyConfig::machineProxies(Server, none, file).empty());
}

TEST_F(ProxyConfigFiles, UserProxiesComeFromEnvironmentDInNameOrder)
{
    const auto folder = home.path() / ".config/environment.d";
    writeFile(folder / "10-proxy.conf", "http_proxy=http://first:1\nhttps_proxy=http://first-s:1\n");
    writeFile(folder / "20-proxy.conf", "export http_proxy=\"http://ann:pw%21@second:2\"\n");
    writeFile(folder / "30-notes.txt", "all_proxy=http://not-a-conf:3\n");
    writeFile(folder / "40-big.conf", "all_proxy=http://too-big:4\n" + std::string(64 * 1024, '#'));
    writeFile(home.path() / "elsewhere.conf", "all_proxy=http://linked:5\n");
    std::filesystem::create_symlink(home.path() / "elsewhere.conf", folder / "50-link.conf");
    std::filesystem::create_directories(folder / "60-folder.conf");

    const std::vector<ProxyEntry> expected = {
        {L"http://first-s:1", L"", L""},
        {L"http://second:2", L"ann", L"pw!"},
    };
    EXPECT_EQ(expected, ProxyConfig::userProxiesIn(home.path(), Server));

    writeFile(folder / "70-no-proxy.conf", "no_proxy=corp.example\n");
    EXPECT_TRUE(ProxyConfig::userProxiesIn(home.path(), Server).empty());
    EXPECT_EQ(expected, ProxyConfig::userProxiesIn(home.path(), L"http://127.0.0.1:8080/"));

    // A home without the folder gives nothing.
    VL::Test::TempDir empty;
    EXPECT_TRUE(ProxyConfig::userProxiesIn(empty.path(), Server).empty());
}

}  // namespace
