#include "Keelhold/Transfer/ProxySelector.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Transfer/Transfer.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Text/Utf.h"
#include "Platform/Token/Token.h"
#include "ProxyWorld.h"
#include "support/Eventually.h"
#include "support/LogLines.h"
#include "support/TestCertificates.h"

namespace {

using namespace std::chrono_literals;
using VL::DBAdapter::Entities::SettingsEntity;
using VL::Store::MainStore;
using VL::Test::deadPort;
using VL::Test::eventually;
using VL::Test::LogLines;
using VL::Test::ManagementServer;
using VL::Test::ProxyProgram;
using VL::Test::SecretsKey;
using VL::Test::ServerUuid;
using VL::Test::setAgentValue;
using VL::Test::SilentPeer;
using VL::Test::wide;
using VL::Test::candidate;
using VL::Transfer::ProxyCandidate;
using VL::Transfer::ProxySelector;
using VL::Transfer::TransferRequest;

const std::wstring ZeroIds = L"00000000-0000-0000-0000-000000000000/00000000-0000-0000-0000-000000000000";

std::wstring port(std::uint16_t number) { return L"127.0.0.1:" + std::to_wstring(number); }

// The proxy strings of the checks, in the order they ran.
std::vector<std::wstring> checkedProxies(const LogLines& log)
{
    const std::wstring marker = L"Checking if proxy settings work. Proxy string = \"";
    std::vector<std::wstring> proxies;
    for (const auto& line : log.matching(marker)) {
        const std::size_t start = line.find(marker) + marker.size();
        proxies.push_back(line.substr(start, line.find(L'"', start) - start));
    }
    return proxies;
}

std::pair<std::string, std::string> settingsOf(const ProxySelector& selector)
{
    std::pair<std::string, std::string> settings;
    selector.getProxySettings(settings.first, settings.second);
    return settings;
}

class ProxySelection : public VL::Test::StoreFixture {
protected:
    void SetUp() override
    {
        if (!ProxyProgram::installed(ProxyProgram::TinyproxyPath) || !ProxyProgram::installed(ProxyProgram::MicrosocksPath)) {
            // scripts/install-deps.sh installs both; without them the selection would go untested.
            FAIL() << "tinyproxy and microsocks are missing: run scripts/install-deps.sh";
        }
        main = makeStore<MainStore>("main.db");
        MainStore::setDefaultStore(main.get());
        useServer(plain);
    }
    void TearDown() override { VL::Transfer::setUserContextSource(nullptr); }

    void useServer(ManagementServer& server) { setAgentValue(L"ServerHost", server.baseUrl()); }

    SettingsEntity systemRow() const
    {
        SettingsEntity row;
        row.UserSID = L"S-1-5-18";
        row.UserUUID = L"system-uuid";
        row.MachineUUID = L"machine-uuid";
        row.ServerUUID = wide(ServerUuid);
        row.ServerHost = VL::Transfer::buildApiBaseUrl();
        return row;
    }
    void addSystemRow(const SettingsEntity& row)
    {
        VL::Store::MainStoreWriter writer(*main);
        auto entity = std::make_unique<SettingsEntity>(row);
        ASSERT_GT(writer.addOrUpdateEntity(entity), 0);
        ASSERT_TRUE(writer.commit());
    }
    // The installer's proxy, its credentials in the Secrets key.
    void installerProxy(const std::wstring& host, const std::wstring& mode, const std::wstring& auth)
    {
        setAgentValue(L"ProxyHost", host);
        setAgentValue(L"ProxyMode", mode);
        setAgentValue(L"ProxyAuth", auth, SecretsKey);
    }

    VL::Test::NoProxyEnvironment noProxyEnvironment;
    ManagementServer plain;
    std::unique_ptr<MainStore> main;
};

TEST_F(ProxySelection, CandidatesAreTriedInOrderAndTheFirstThatPassesIsKept)
{
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a user's token needs root";
    auto tiny = ProxyProgram::tinyproxy("ann", "s3cret", 0);
    const std::uint16_t server = deadPort(), user = deadPort(), machine = deadPort();

    SettingsEntity row = systemRow();
    row.ProxyAddress = port(server);
    row.ProxyProtocol = L"HTTP";
    row.ProxyUseSystemSettings = 0;
    addSystemRow(row);
    installerProxy(tiny->host(), L"http", L"ann:s3cret");
    setAgentValue(L"ProxyAuth", L"agent-key:not-read");  // only the Secrets key counts

    VL::UserContextManager::UserContextManager users;
    const std::wstring sid = VL::Platform::Token::sidOfUid(::geteuid());
    users.logOn(sid);
    users.updateUserToken(sid, 1, VL::Platform::Token::ofCurrentProcess());
    users.addUser(L"S-1-22-1-4242");  // known, but neither logged on nor running: not asked
    VL::Transfer::setUserContextSource(&users);
    const auto home = VL::Platform::Accounts::homeOfUser(::geteuid());
    ASSERT_TRUE(home.has_value());
    VL::Test::UserEnvironmentFile userFile(VL::Platform::Text::toUtf8(*home),
                                           "https_proxy=http://" + VL::Platform::Text::toUtf8(port(user)) + "\n");
    VL::Test::ScopedEnv machineProxy("https_proxy", ("http://" + VL::Platform::Text::toUtf8(port(machine))).c_str());

    ProxySelector selector(5, 2);
    {
        LogLines log;
        selector.checkAllOptions();
        EXPECT_EQ((std::vector<std::wstring>{L"http://" + port(server), L"http://" + tiny->host()}), checkedProxies(log));
        EXPECT_EQ(std::make_pair("http://" + VL::Platform::Text::toUtf8(tiny->host()), std::string("ann:s3cret")),
                  settingsOf(selector));
        EXPECT_TRUE(log.has(L"From now on, we will use the following proxy string = \"http://" + tiny->host() +
                                L"\". Using authentication = 1",
                            L"INFO"));
        EXPECT_TRUE(log.has(L"ProxySelector job finishes now."));
    }
    // "yes": the installer leaves it to the system's settings, so its proxy is skipped.
    setAgentValue(L"ProxyMode", L"YES");
    {
        LogLines log;
        selector.checkAllOptions();
        EXPECT_EQ((std::vector<std::wstring>{L"http://" + port(server), L"http://" + port(user),
                                             L"http://" + port(machine), L""}),
                  checkedProxies(log));
        EXPECT_TRUE(log.has(L"Trying to get proxy settings of user with SID=\"" + sid + L"\""));
        EXPECT_FALSE(log.has(L"S-1-22-1-4242"));
        // Direct won: later exchanges set no proxy at all.
        EXPECT_EQ(std::make_pair(std::string(), std::string()), settingsOf(selector));
        EXPECT_TRUE(log.has(L"From now on, we will use the following proxy string = \"\". Using authentication = 0"));
    }
}

TEST_F(ProxySelection, ProxyCredentialsMustBeRightForPlainRequestsAndForConnect)
{
    const auto pki = VL::Test::makeTestPki(dir.path().string());
    ManagementServer tls(VL::TestServer::ServerOptions{"127.0.0.1", 0, pki.certFile, pki.keyFile});
    setAgentValue(L"SSLCABundle", wide(pki.caFile));
    auto tiny = ProxyProgram::tinyproxy("ann", "s3cret", tls.server().port());

    struct Case {
        ManagementServer* server;
        std::wstring user, password;
        bool passes;
    };
    const Case cases[] = {
        {&plain, L"ann", L"s3cret", true}, {&plain, L"ann", L"wrong-pw", false}, {&plain, L"", L"", false},
        {&tls, L"ann", L"s3cret", true},   {&tls, L"ann", L"wrong-pw", false},   {&tls, L"", L"", false},
    };
    ProxySelector selector(5, 2);
    LogLines log;
    for (const auto& c : cases) {
        useServer(*c.server);
        ProxyCandidate proxy = candidate(tiny->host(), L"https", c.user, c.password);
        EXPECT_EQ(c.passes, selector.checkOption(nullptr, proxy)) << (c.server == &tls ? "tls " : "plain ")
                                                                  << VL::Platform::Text::toUtf8(c.password);
        EXPECT_EQ(c.passes ? L"http" : L"https", proxy.type);
    }

    // A server-configured address with userinfo: it becomes the credentials, never the proxy text.
    SettingsEntity row = systemRow();
    row.ProxyAddress = L"ann:s3cret@" + tiny->host();
    row.ProxyProtocol = L"http";
    row.ProxyUseSystemSettings = 1;
    addSystemRow(row);
    selector.checkAllOptions();
    EXPECT_EQ(std::make_pair("http://" + VL::Platform::Text::toUtf8(tiny->host()), std::string("ann:s3cret")),
              settingsOf(selector));
    EXPECT_EQ(0u, log.count(L"s3cret"));
    EXPECT_EQ(0u, log.count(L"wrong-pw"));
}

TEST_F(ProxySelection, TheServerMustProveItsIdentity)
{
    struct Case {
        int status;
        std::string uuid;
        bool passes;
    };
    const Case cases[] = {
        {200, ServerUuid, true},    {200, "another-server", false}, {404, ServerUuid, true},
        {499, ServerUuid, true},    {500, ServerUuid, false},        {200, "", false},
    };
    const SettingsEntity row = systemRow();
    ProxySelector selector(5, 2);
    for (const auto& c : cases) {
        plain.answer(c.status, c.uuid);
        ProxyCandidate direct;
        EXPECT_EQ(c.passes, selector.checkOption(&row, direct)) << c.status << " " << c.uuid;
    }
    const auto requests = plain.server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ("HEAD", requests.back().method);
    EXPECT_EQ(0u, requests.back().target.rfind("/vlserver/level-0/mime-api/machine-uuid/system-uuid", 0))
        << requests.back().target;
}

TEST_F(ProxySelection, WithoutASystemRowTheConnectivityAddressIsCheckedAndAnyIdentityCounts)
{
    plain.answer(200, "whichever-server");
    ProxySelector selector(5, 2);
    LogLines log;
    selector.checkAllOptions();  // the store holds no SYSTEM row
    EXPECT_EQ(std::vector<std::wstring>{L""}, checkedProxies(log));
    EXPECT_TRUE(log.has(L"From now on, we will use the following proxy string = \"\""));
    const auto requests = plain.server().requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("HEAD", requests[0].method);
    EXPECT_EQ("/vlserver/level-0/mime-api/" + VL::Platform::Text::toUtf8(ZeroIds), requests[0].target);

    // No server address at all: nothing to check, nothing passes.
    setAgentValue(L"ServerHost", L"");
    ProxyCandidate direct;
    EXPECT_FALSE(selector.checkOption(nullptr, direct));
    EXPECT_EQ(1u, plain.server().requests().size());
}

TEST_F(ProxySelection, SocksSchemesAreTriedInOrder)
{
    auto socks = ProxyProgram::microsocks("ann", "s3cret");
    const std::wstring h = socks->host();
    struct Case {
        std::wstring type, user, password;
        bool passes;
        std::vector<std::wstring> tried;
        std::wstring finalType;
    };
    const Case cases[] = {
        {L"SOCKS", L"ann", L"s3cret", true, {L"socks5h://" + h}, L"socks5h"},
        {L"socks5", L"ann", L"s3cret", true, {L"socks5://" + h}, L"socks5"},
        {L"socks", L"ann", L"wrong", false, {L"socks5h://" + h, L"socks5://" + h}, L"socks"},
        {L"socks", L"", L"", false, {L"socks5h://" + h, L"socks5://" + h, L"socks4a://" + h, L"socks4://" + h}, L"socks"},
    };
    ProxySelector selector(5, 2);
    for (const auto& c : cases) {
        LogLines log;
        ProxyCandidate proxy = candidate(h, c.type, c.user, c.password);
        EXPECT_EQ(c.passes, selector.checkOption(nullptr, proxy)) << VL::Platform::Text::toUtf8(c.type);
        EXPECT_EQ(c.tried, checkedProxies(log));
        EXPECT_EQ(c.finalType, proxy.type);
    }
}

// A proxy that never answers: the first scheme waits the whole time-out, the later ones of the
// same candidate only the short one (3 + 3 x 1 s here; 12 s without it).
TEST_F(ProxySelection, AfterATimeOutTheLaterSchemesOfTheCandidateGetTheShortTimeOut)
{
    SilentPeer silent(true);
    ProxySelector selector(3, 1);
    LogLines log;
    ProxyCandidate proxy = candidate(silent.host(), L"socks");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(selector.checkOption(nullptr, proxy));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(4u, checkedProxies(log).size());
    EXPECT_GE(elapsed, 5500ms);
    EXPECT_LT(elapsed, 9500ms);
}

TEST_F(ProxySelection, ARequestDuringASearchIsDropped)
{
    SilentPeer silent(true);
    installerProxy(silent.host(), L"http", L"");
    ProxySelector selector(2, 1);
    LogLines log;
    selector.start();
    ASSERT_TRUE(selector.requestSearch());
    EXPECT_FALSE(selector.requestSearch());
    EXPECT_TRUE(selector.searchPending());
    ASSERT_TRUE(eventually([&] { return !selector.searchPending(); }, 15s));
    setAgentValue(L"ProxyHost", L"");
    EXPECT_EQ(1u, log.count(L"ProxySelector was called to find working network settings (proxy)."));
    EXPECT_EQ(1u, log.count(L"ProxySelector job finishes now."));

    ASSERT_TRUE(selector.requestSearch());  // granted again once the search is over
    ASSERT_TRUE(eventually([&] { return !selector.searchPending(); }, 15s));
    EXPECT_EQ(2u, log.count(L"ProxySelector job finishes now."));
    selector.terminate();
}

TEST_F(ProxySelection, TerminateEndsARunningCheckAndStartSearchesAgain)
{
    SilentPeer silent(true);
    installerProxy(silent.host(), L"http", L"");
    ProxySelector selector(20, 7);
    LogLines log;
    selector.start();
    ASSERT_TRUE(selector.requestSearch());
    ASSERT_TRUE(log.waitFor(L"Proxy string = \"http://" + silent.host() + L"\""));
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    selector.terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_FALSE(log.has(L"From now on"));
    EXPECT_FALSE(log.has(L"ProxySelector job finishes now."));
    EXPECT_TRUE(selector.searchPending());  // the stopped search never finished

    auto tiny = ProxyProgram::tinyproxy("ann", "s3cret", 0);
    installerProxy(tiny->host(), L"http", L"ann:s3cret");
    selector.start();
    ASSERT_TRUE(selector.requestSearch());
    const auto wanted = std::make_pair("http://" + VL::Platform::Text::toUtf8(tiny->host()), std::string("ann:s3cret"));
    EXPECT_TRUE(eventually([&] { return settingsOf(selector) == wanted; }, 10s));
    selector.terminate();
}

TEST_F(ProxySelection, APostOverHttpsGoesThroughTheChosenProxy)
{
    const auto pki = VL::Test::makeTestPki(dir.path().string());
    ManagementServer tls(VL::TestServer::ServerOptions{"127.0.0.1", 0, pki.certFile, pki.keyFile});
    setAgentValue(L"SSLCABundle", wide(pki.caFile));
    useServer(tls);
    auto tiny = ProxyProgram::tinyproxy("ann", "s3cret", tls.server().port());
    installerProxy(tiny->host(), L"http", L"ann:s3cret");

    ProxySelector selector(5, 2);
    selector.checkAllOptions();
    const auto [proxy, credentials] = settingsOf(selector);
    ASSERT_EQ("http://" + VL::Platform::Text::toUtf8(tiny->host()), proxy);

    const auto post = [&, proxy = proxy, credentials = credentials] {
        TransferRequest request;
        request.url = tls.server().baseUrl() + "/vlserver/upload";
        request.proxy = proxy;
        request.proxyCredentials = credentials;
        request.method = VL::Transfer::MethodPost;
        request.connectTimeout = 5;
        request.timeout = 5;
        request.requestBody << "inventory payload";
        return VL::Transfer::Transfer().send(request);
    };
    EXPECT_EQ(200, post());
    const auto requests = tls.server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ("POST", requests.back().method);
    EXPECT_TRUE(requests.back().tls);
    EXPECT_EQ("inventory payload", requests.back().body);
    // The proxy was in the path: without it the same exchange gets no response.
    tiny->stop();
    EXPECT_EQ(-1, post());
}

// Exchanges on four threads read the settings while searches replace them, switching between
// the installer's proxy and direct: each reads a whole pair and its exchange works.
TEST_F(ProxySelection, ExchangesReadTheSettingsWhileSearchesReplaceThem)
{
    auto tiny = ProxyProgram::tinyproxy("ann", "s3cret", 0);
    installerProxy(tiny->host(), L"http", L"ann:s3cret");
    const auto proxied = std::make_pair("http://" + VL::Platform::Text::toUtf8(tiny->host()), std::string("ann:s3cret"));
    const auto direct = std::make_pair(std::string(), std::string());
    ProxySelector selector(5, 2);
    selector.start();

    std::atomic<bool> done{false};
    std::atomic<int> exchanges{0}, failures{0}, torn{0}, viaProxy{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                const auto settings = settingsOf(selector);
                if (settings != proxied && settings != direct) ++torn;
                if (settings == proxied) ++viaProxy;
                TransferRequest request;
                request.url = plain.server().baseUrl() + "/vlserver/poll";
                request.proxy = settings.first;
                request.proxyCredentials = settings.second;
                request.method = VL::Transfer::MethodGet;
                request.connectTimeout = 5;
                request.timeout = 5;
                if (VL::Transfer::Transfer().receive(request) != 200) ++failures;
                ++exchanges;
            }
        });
    }
    for (int round = 0; round < 8; ++round) {
        setAgentValue(L"ProxyMode", round % 2 == 0 ? L"http" : L"yes");
        ASSERT_TRUE(eventually([&] { return selector.requestSearch(); }, 10s));
        ASSERT_TRUE(eventually([&] { return !selector.searchPending(); }, 10s));
        EXPECT_EQ(round % 2 == 0 ? proxied : direct, settingsOf(selector));
        const int seen = exchanges.load();
        ASSERT_TRUE(eventually([&] { return exchanges.load() >= seen + 4; }, 10s));
    }
    done = true;
    for (auto& thread : threads) thread.join();
    selector.terminate();
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(0, failures.load());
    EXPECT_GT(viaProxy.load(), 0);
}

}  // namespace
