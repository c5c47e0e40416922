/*
 * Checks whom an exchange trusts over TLS, using a test CA and certificates generated anew for
 * each test. The servers present either a matching certificate or one with the wrong name, while
 * registry values select the CA bundle and switch verification. These values are set before the
 * exchange runs, and a refused certificate shows as -1 with an error text and without the time-out
 * flag.
 */
#include "TransferFixture.h"

#include "support/TestCertificates.h"

#include <filesystem>

namespace {

using namespace VL::Test;
namespace T = VL::Transfer;
namespace Reg = VL::Platform::Registry;

class TransferTlsTest : public TransferFixture {
protected:
    // The initializer uses the folder, so folder must stay declared before pki: members are built
    // in declaration order.
    TransferTlsTest() : pki(makeTestPki(folder.path().string())) {}

    std::unique_ptr<Srv::ScriptedServer> tlsServer(bool wrongName)
    {
        Srv::ServerOptions options;
        // Certificate and key are chosen by the same flag because a key fits only its own
        // certificate.
        options.certFile = wrongName ? pki.wrongNameCertFile : pki.certFile;
        options.keyFile = wrongName ? pki.wrongNameKeyFile : pki.keyFile;
        auto server = std::make_unique<Srv::ScriptedServer>(options);
        server->setHandler([](const Srv::RecordedRequest& got) { return answer(200, "tls " + got.body); });
        return server;
    }
    void trustTestCa() { setAgentValue(L"SSLCABundle", Reg::Value::string(widen(pki.caFile))); }
    // Each byte becomes one wide character, which is correct for ASCII paths only.
    static std::wstring widen(const std::string& path) { return std::wstring(path.begin(), path.end()); }

    TempDir folder;
    TestPki pki;
};

TEST_F(TransferTlsTest, TheConfiguredCaBundleIsTrusted)
{
    auto server = tlsServer(false);
    // A bundle path longer than the older values' 256-byte registry buffer.
    const std::filesystem::path longPath = folder / (std::string(150, 'c') + ".pem");
    std::filesystem::copy_file(pki.caFile, longPath);
    setAgentValue(L"SSLCABundle", Reg::Value::string(widen(longPath.string())));
    for (std::int32_t method : {T::MethodGet, T::MethodPost}) {
        TransferRequest r = request(server->baseUrl() + "/", method, "secret");
        EXPECT_EQ(exchange(r), 200) << r.errorText;
        // The GET is given the same body, but it is not sent, so the echo ends after "tls ".
        EXPECT_EQ(r.responseBody.str(), method == T::MethodGet ? "tls " : "tls secret");
    }
    const auto got = server->requests();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& g : got) {
        EXPECT_TRUE(g.tls);
        EXPECT_EQ(g.alpn, "http/1.1");   // offered h2 as well
        EXPECT_EQ(g.version, "HTTP/1.1");
    }
    EXPECT_TRUE(got[1].chunked);
    EXPECT_FALSE(log.has(L"verification is turned off"));
}

TEST_F(TransferTlsTest, CertificateChecksTable)
{
    struct Case {
        const char* name;
        bool wrongName;
        bool bundle;
        int verifyValue;   // -1: no registry value
        int code;
    } cases[] = {
        {"no bundle: the system store lacks the test CA", false, false, -1, -1},
        {"wrong name", true, true, -1, -1},
        {"wrong name, verification 1", true, true, 1, -1},
        {"wrong name, verification 0", true, true, 0, 200},
        {"no bundle, verification 0", false, false, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own root, so values from earlier rows do not reach it; the last row,
        // for instance, needs the bundle to be unset again.
        PrivateRoot caseRoot;
        if (c.bundle) trustTestCa();
        if (c.verifyValue >= 0) setAgentValue(L"SSLVerifyCertificate", Reg::Value::dword(c.verifyValue));
        auto server = tlsServer(c.wrongName);
        LogLines caseLog;
        TransferRequest r = request(server->baseUrl() + "/", T::MethodGet);
        EXPECT_EQ(exchange(r), c.code);
        if (c.code == -1) {
            EXPECT_FALSE(r.errorText.empty());
            EXPECT_FALSE(r.timedOut);
        }
        // The warning belongs to the value 0 alone: a missing value and 1 both keep verification
        // on and write no such line.
        EXPECT_EQ(caseLog.has(L"- Server certificate verification is turned off", L"WARN"), c.verifyValue == 0);
    }
}

TEST_F(TransferTlsTest, TheRequestsOwnVerifyValueComesFirst)
{
    auto server = tlsServer(true);
    setAgentValue(L"SSLVerifyCertificate", Reg::Value::dword(0));
    TransferRequest r = request(server->baseUrl() + "/", T::MethodGet);
    // The registry turns verification off, which would let the wrong name pass with 200 as in the
    // table above; the request's own 1 overrides it and the exchange fails.
    r.sslVerify = 1;
    EXPECT_EQ(exchange(r), -1);
}

}  // namespace
