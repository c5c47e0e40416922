/*
 * Runs exchanges with and without a proxy string while the environment's proxy variables point at
 * a dead port, and checks which server received each request. Two targets, one plain and one with
 * TLS, and a third server acting as proxy all give the same 200 answer, so the route shows only in
 * their recorded requests. A route taken from the environment would end at the dead port and fail
 * the expected 200.
 */
#include "TransferFixture.h"

#include "support/TestCertificates.h"

namespace {

using namespace VL::Test;
namespace T = VL::Transfer;
namespace Reg = VL::Platform::Registry;

using TransferProxyTest = TransferFixture;

// The proxy variables libcurl would read, all pointing at a port nobody listens on.
class DeadEnvironmentProxies {
public:
    DeadEnvironmentProxies(const std::string& deadUrl, const char* noProxy)
        : _http("http_proxy", deadUrl.c_str()), _https("https_proxy", deadUrl.c_str()),
          _httpsUpper("HTTPS_PROXY", deadUrl.c_str()), _all("all_proxy", deadUrl.c_str()),
          _allUpper("ALL_PROXY", deadUrl.c_str()), _no("no_proxy", noProxy), _noUpper("NO_PROXY", noProxy)
    {
    }

private:
    ScopedEnv _http, _https, _httpsUpper, _all, _allUpper, _no, _noUpper;
};

// Exchanges without a proxy string go direct, ones with a proxy string use it, whatever the
// environment says (with and without an exception for 127.0.0.1).
TEST_F(TransferProxyTest, TheEnvironmentNeverChoosesTheRoute)
{
    // The folder holds the generated certificates and keys, so it has to outlive the TLS server
    // and the exchanges that read the CA file.
    TempDir folder;
    const TestPki pki = makeTestPki(folder.path().string());
    setAgentValue(L"SSLCABundle", Reg::Value::string(std::wstring(pki.caFile.begin(), pki.caFile.end())));
    Srv::ScriptedServer target;
    Srv::ServerOptions tlsOptions;
    tlsOptions.certFile = pki.certFile;
    tlsOptions.keyFile = pki.keyFile;
    Srv::ScriptedServer tlsTarget(tlsOptions);
    Srv::ScriptedServer proxy;
    for (auto* server : {&target, &tlsTarget, &proxy}) {
        server->setHandler([](const Srv::RecordedRequest&) { return answer(200, "here"); });
    }
    std::string dead;
    {
        // The inner scope ends the server but keeps its address, which leaves a well-formed URL
        // whose port has just been released.
        Srv::ScriptedServer gone;
        dead = gone.baseUrl();
    }
    // The cast gives both list elements the type const char*; a bare nullptr would have its own
    // type and the list could not be deduced.
    for (const char* noProxy : {"127.0.0.1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(noProxy ? noProxy : "no exception");
        DeadEnvironmentProxies environment(dead, noProxy);
        for (Srv::ScriptedServer* direct : {&target, &tlsTarget}) {
            for (std::int32_t method : {T::MethodGet, T::MethodPost}) {
                TransferRequest r = request(direct->baseUrl() + "/direct", method, "b");
                EXPECT_EQ(exchange(r), 200) << r.errorText;
                EXPECT_EQ(direct->requests().back().target, "/direct");
            }
        }
        // The servers live through both rounds, so the counts are compared with those taken just
        // before the proxied request.
        const std::size_t before = proxy.requests().size();
        TransferRequest viaProxy = request(target.baseUrl() + "/proxied", T::MethodPost, "body");
        viaProxy.proxy = proxy.baseUrl();
        viaProxy.proxyCredentials = "user:pass";
        const std::size_t targetBefore = target.requests().size();
        EXPECT_EQ(exchange(viaProxy), 200) << viaProxy.errorText;
        const auto got = proxy.requests();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().target, target.baseUrl() + "/proxied");   // absolute form: a proxy request
        EXPECT_EQ(got.back().header("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
        EXPECT_EQ(got.back().body, "body");
        // The proxy answers by itself and forwards nothing, so an unchanged count means the
        // request did not also go to the target directly.
        EXPECT_EQ(target.requests().size(), targetBefore);
    }
    const std::string proxyUrl = proxy.baseUrl();
    EXPECT_TRUE(log.has(L"Setting the following proxy string: \"" + std::wstring(proxyUrl.begin(), proxyUrl.end()) + L"\".",
                        L"INFO"));
    // The log gives only the length of the credentials, 4 + 1 + 4 = 9 characters for "user:pass",
    // and the text itself must not appear in any line.
    EXPECT_TRUE(log.has(L"Setting proxy authentication string with length=9.", L"INFO"));
    EXPECT_FALSE(log.has(L"user:pass"));
}

}  // namespace
