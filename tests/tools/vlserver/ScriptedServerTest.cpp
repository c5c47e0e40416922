/*
 * Exercises ScriptedServer with libcurl clients and, where curl cannot send what is needed, with
 * raw sockets. Each test starts its own server, tells it what to answer through the queue or a
 * handler, sends requests and then checks what the client got, in many cases along with the
 * RecordedRequest the server kept. The cases cover framing, keep-alive, gzip, malformed input,
 * timeouts, stopping, TLS with a test CA, and IPv6. An answer must be set up before the request
 * that is to get it, and a CurlClient is reused where connection reuse is under test.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "CurlClient.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "vlserver/Gzip.h"
#include "vlserver/ScriptedServer.h"

using namespace VL::TestServer;
using VL::Test::CurlClient;
using VL::Test::CurlReply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Feeds a string to curl as an upload of unknown length, so it goes out chunked.
struct Upload {
    std::string data;
    std::size_t pos = 0;
    // Called by curl until it returns 0, which ends the upload. Each call copies at most what fits
    // curl's buffer and moves pos on, leaving data whole for later comparison; a spent Upload
    // sends nothing if used again.
    static size_t read(char* buffer, size_t size, size_t count, void* self) {
        auto* upload = static_cast<Upload*>(self);
        const std::size_t n = std::min(size * count, upload->data.size() - upload->pos);
        std::memcpy(buffer, upload->data.data() + upload->pos, n);
        upload->pos += n;
        return n;
    }
};

Answer answer(int status, std::string body = "", HeaderList headers = {}) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

std::string bigText(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + " of the body\n";
    return text;
}

// Bytes written on a fresh connection, and everything the server sends back until it closes.
std::string rawExchange(std::uint16_t port, const std::string& bytes) {
    // Half-closing after the send tells the server that no more input comes, which is what ends a
    // request whose body is cut short; the reply can still be read. Reading stops at the server's
    // close, or when one recv has waited 5 seconds. If connecting fails or the send is short, the
    // result is an empty string.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        ::shutdown(fd, SHUT_WR);
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace

TEST(ScriptedServerTest, PlainExchangeRecordsTheRequestAndSendsTheScriptedAnswer) {
    ScriptedServer server;
    EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));
    server.enqueue(answer(200, "hello", {{"X-VELMX-Server-UUID", "abc"}, {"content-TYPE", "text/x-demo"}}));
    CurlClient client;
    const CurlReply reply = client.perform(server.baseUrl() + "/some/path?x=1", {"X-Custom: Value 1"},
                                           [](CURL* c) { curl_easy_setopt(c, CURLOPT_POSTFIELDS, "a=b&c"); });
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello");
    EXPECT_NE(reply.headers.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    // Header names go out with the case the script gave.
    EXPECT_NE(reply.headers.find("\r\ncontent-TYPE: text/x-demo\r\n"), std::string::npos);
    EXPECT_NE(reply.headers.find("\r\nX-VELMX-Server-UUID: abc\r\n"), std::string::npos);
    EXPECT_NE(reply.headers.find("\r\nContent-Length: 5\r\n"), std::string::npos);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/some/path?x=1");
    EXPECT_EQ(r.version, "HTTP/1.1");
    // The lookup ignores case, since the request sent X-Custom. A missing header reads as an empty
    // string.
    EXPECT_EQ(r.header("x-custom"), "Value 1");
    EXPECT_EQ(r.header("X-Missing"), "");
    EXPECT_EQ(r.body, "a=b&c");
    EXPECT_EQ(r.rawBody, "a=b&c");
    EXPECT_FALSE(r.chunked);
    EXPECT_FALSE(r.tls);
    EXPECT_EQ(r.alpn, "");
}

TEST(ScriptedServerTest, QueueFirstThenHandlerThen404) {
    ScriptedServer server;
    CurlClient client;
    EXPECT_EQ(client.perform(server.baseUrl() + "/a").status, 404);  // no script at all
    server.setHandler([](const RecordedRequest& r) { return answer(202, "handled " + r.target); });
    // Queued answers win over the handler although it was set first, and each serves one request:
    // /b gets 201, /c gets 203, and /d finds the queue empty and reaches the handler.
    server.enqueue(answer(201, "first"));
    server.enqueue(answer(203, "second"));
    const CurlReply one = client.perform(server.baseUrl() + "/b");
    const CurlReply two = client.perform(server.baseUrl() + "/c");
    const CurlReply three = client.perform(server.baseUrl() + "/d");
    EXPECT_EQ(one.status, 201);
    EXPECT_EQ(one.body, "first");
    EXPECT_EQ(two.status, 203);
    EXPECT_EQ(three.status, 202);
    EXPECT_EQ(three.body, "handled /d");
    // One connection served all of them (keep-alive).
    EXPECT_EQ(one.newConnections + two.newConnections + three.newConnections, 0);
    EXPECT_EQ(server.requests().size(), 4u);

    // A handler that throws answers 500 and the server goes on.
    server.setHandler([](const RecordedRequest&) -> Answer { throw std::runtime_error("boom"); });
    EXPECT_EQ(client.perform(server.baseUrl() + "/e").status, 500);
}

TEST(ScriptedServerTest, BodiesAndLengthsFollowMethodAndStatus) {
    ScriptedServer server;
    CurlClient client;
    server.enqueue(answer(200, "twelve bytes"));
    const CurlReply head = client.perform(server.baseUrl() + "/h", {}, [](CURL* c) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    });
    ASSERT_EQ(head.code, CURLE_OK);
    EXPECT_EQ(head.status, 200);
    // HEAD reports the length the body would have, 12 for "twelve bytes", without sending it.
    EXPECT_NE(head.headers.find("Content-Length: 12\r\n"), std::string::npos);
    EXPECT_EQ(head.body, "");

    // Neither status may carry a body in HTTP. Bytes sent anyway would stay in the connection and
    // be read as the start of the next answer, which the request for /after would show.
    for (const int status : {204, 304}) {
        server.enqueue(answer(status, "must not be sent"));
        const CurlReply reply = client.perform(server.baseUrl() + "/s");
        ASSERT_EQ(reply.code, CURLE_OK) << status;
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.headers.find("Content-Length"), std::string::npos) << status;
    }
    // The keep-alive connection is still in step after the body-less answers.
    server.enqueue(answer(200, "after"));
    const CurlReply after = client.perform(server.baseUrl() + "/after");
    EXPECT_EQ(after.body, "after");
    EXPECT_EQ(after.newConnections, 0);

    // `close` ends the connection after the answer; the next request needs a new one.
    Answer closing = answer(200, "bye");
    closing.close = true;
    server.enqueue(closing);
    const CurlReply closed = client.perform(server.baseUrl() + "/close");
    EXPECT_NE(closed.headers.find("Connection: close\r\n"), std::string::npos);
    server.enqueue(answer(200, "again"));
    EXPECT_EQ(client.perform(server.baseUrl() + "/again").newConnections, 1);
}

TEST(ScriptedServerTest, ChunkedGzipUploadIsRecordedRawAndDecoded) {
    ScriptedServer server;
    server.enqueue(answer(200, "ok"));
    const std::string original = bigText(300 * 1024);
    Upload upload{gzipCompress(original)};
    CurlClient client;
    // The bare "Expect:" makes curl leave out the header it might add for a large POST, so no 100
    // Continue step is involved. With no size set, curl takes the body from the read callback
    // until it returns 0.
    const CurlReply reply = client.perform(server.baseUrl() + "/upload",
                                           {"Content-Encoding: gzip", "Transfer-Encoding: chunked", "Expect:"},
                                           [&](CURL* c) {
                                               curl_easy_setopt(c, CURLOPT_POST, 1L);
                                               curl_easy_setopt(c, CURLOPT_READFUNCTION, Upload::read);
                                               curl_easy_setopt(c, CURLOPT_READDATA, &upload);
                                           });
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].chunked);
    EXPECT_EQ(requests[0].header("Expect"), "");
    // rawBody is free of the chunk framing but still compressed, so it equals what the callback
    // handed out; body is the same data after gunzip.
    EXPECT_EQ(requests[0].rawBody, upload.data);
    EXPECT_EQ(requests[0].body, original);
}

TEST(ScriptedServerTest, ExpectContinueGetsA100AndIsRecorded) {
    ScriptedServer server;
    server.enqueue(answer(201));
    const std::string original = bigText(64 * 1024);
    Upload upload{original};
    CurlClient client;
    const CurlReply reply = client.perform(server.baseUrl() + "/put", {"Expect: 100-continue"}, [&](CURL* c) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, Upload::read);
        curl_easy_setopt(c, CURLOPT_READDATA, &upload);
        // Giving the size makes curl send Content-Length instead of chunks. UPLOAD without another
        // method set makes the request a PUT.
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(original.size()));
        // Without our 100 curl would wait this long before sending anyway.
        curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 5000L);
    });
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 201);
    EXPECT_NE(reply.headers.find("HTTP/1.1 100 Continue"), std::string::npos);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].header("Expect"), "100-continue");
    EXPECT_EQ(requests[0].body, original);
}

TEST(ScriptedServerTest, GzipAnswerIsEncodedOnTheWire) {
    ScriptedServer server;
    const std::string text = bigText(10 * 1024);
    Answer zipped = answer(200, text);
    zipped.gzipBody = true;
    // The same answer is queued twice to be read in two ways. With ACCEPT_ENCODING set curl undoes
    // the gzip itself; the second request leaves it unset and gets the bytes as they were on the
    // wire.
    server.enqueue(zipped);
    server.enqueue(zipped);
    CurlClient client;
    const CurlReply decoded = client.perform(server.baseUrl() + "/z", {}, [](CURL* c) {
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    });
    ASSERT_EQ(decoded.code, CURLE_OK);
    EXPECT_NE(decoded.headers.find("Content-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_EQ(decoded.body, text);
    const CurlReply raw = client.perform(server.baseUrl() + "/z");
    std::string inflated;
    ASSERT_TRUE(gzipDecompress(raw.body, inflated, 1 << 20));
    EXPECT_EQ(inflated, text);
    EXPECT_LT(raw.body.size(), text.size());
}

TEST(ScriptedServerTest, MalformedRequestsGet400AndConnectGets405) {
    ScriptedServer server;
    // The handler would answer 200 to anything, so a 400 or 405 can only come from the server's
    // own checks.
    server.setHandler([](const RecordedRequest&) { return answer(200, "fine"); });
    struct Case {
        const char* name;
        std::string bytes;
        const char* firstStatus;
        std::size_t recorded;
    };
    // The last value is the number of log entries the case adds. A request that cannot be read to
    // its end adds none. The bad gzip body is framed correctly, so it is logged, and so is the GET
    // that follows its 3 bytes, which makes 2.
    const Case cases[] = {
        {"no version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", 0},
        {"header without colon", "GET / HTTP/1.1\r\nBroken\r\n\r\n", "HTTP/1.1 400 Bad Request", 0},
        {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400", 0},
        {"body cut off", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 400", 0},
        // No proxy role: recorded, refused whatever the script says.
        {"CONNECT", "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", 1},
        // Recorded, answered 400, and the connection serves the next request.
        {"bad gzip",
         "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"
         "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 400", 2},
    };
    std::size_t total = 0;
    for (const Case& c : cases) {
        const std::string reply = rawExchange(server.port(), c.bytes);
        EXPECT_EQ(reply.rfind(c.firstStatus, 0), 0u) << c.name << ": " << reply;
        // The cases share one server, so its log grows: it stands at 0 through the first four, at
        // 1 after CONNECT and at 3 after bad gzip.
        total += c.recorded;
        EXPECT_EQ(server.requests().size(), total) << c.name;
    }
    // The loop compares just the start of a reply. This sends the bad gzip bytes again to find the
    // 200 for /next behind the 400.
    EXPECT_NE(rawExchange(server.port(),
                          "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"
                          "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n")
                  .find("HTTP/1.1 200 OK"),
              std::string::npos);
}

TEST(ScriptedServerTest, SilentAnswerTimesTheClientOutAndDelayWaits) {
    ScriptedServer server;
    Answer silent;
    silent.silent = true;
    server.enqueue(silent);
    CurlClient client;
    const CurlReply timedOut = client.perform(server.baseUrl() + "/quiet", {}, [](CURL* c) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 300L);
    });
    EXPECT_EQ(timedOut.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(server.requests().size(), 1u);  // seen, just never answered

    Answer late = answer(200, "late");
    late.delayMs = 300;
    server.enqueue(late);
    const auto start = Clock::now();
    const CurlReply delayed = client.perform(server.baseUrl() + "/late");
    EXPECT_EQ(delayed.body, "late");
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(ScriptedServerTest, StopEndsConnectedClientsSilentAnswersAndDelaysAtOnce) {
    auto server = std::make_unique<ScriptedServer>();
    Answer silent;
    silent.silent = true;
    Answer slow = answer(200);
    // The delay of 60 s and the client limit of 30 s are both far beyond the 2 s allowed for stop,
    // so a quick finish can only come from stop itself.
    slow.delayMs = 60000;
    server->enqueue(silent);
    server->enqueue(slow);
    const std::string url = server->baseUrl();
    CURLcode codes[2] = {CURLE_OK, CURLE_OK};
    std::thread clients[2];
    for (int i = 0; i < 2; ++i) {
        // i is captured by value, because the loop changes it while the threads run. Each thread
        // has its own client and writes its own slot of codes, which the test reads after joining.
        // Either thread may get the silent answer, so both are only checked for failure.
        clients[i] = std::thread([&, i] {
            CurlClient client;
            codes[i] = client.perform(url + "/wait" + std::to_string(i), {}, [](CURL* c) {
                curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
            }).code;
        });
    }
    // And a client that is connected but has sent nothing yet.
    const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Both requests must be in the log before stop, or it might run before the clients had reached
    // the silent and the delayed answer.
    ASSERT_TRUE(server->waitForRequests(2, 10s));

    const auto start = Clock::now();
    server->stop();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 2s);
    for (auto& t : clients) t.join();
    EXPECT_NE(codes[0], CURLE_OK);
    EXPECT_NE(codes[1], CURLE_OK);
    char byte;
    // recv returns 0 on an orderly close, whereas a reset or a timeout would give -1.
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);  // the server hung up
    ::close(idle);
    server->stop();  // twice is fine
    server.reset();
}

TEST(ScriptedServerTest, TlsExchangeRecordsAlpnAndChecksTheName) {
    VL::Test::TempDir dir;
    const VL::Test::TestPki pki = VL::Test::makeTestPki(dir.path().string());
    // Naming a certificate and key is what turns the listener to TLS. Port 0 lets the system
    // choose a free port, which port() then reports.
    ScriptedServer server({"127.0.0.1", 0, pki.certFile, pki.keyFile});
    EXPECT_EQ(server.baseUrl(), "https://127.0.0.1:" + std::to_string(server.port()));
    server.setHandler([](const RecordedRequest& r) { return answer(200, "secure " + r.method); });
    const auto trustTestCa = [&](CURL* c) { curl_easy_setopt(c, CURLOPT_CAINFO, pki.caFile.c_str()); };

    CurlClient client;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const CurlReply reply =
            client.perform("https://" + host + ":" + std::to_string(server.port()) + "/tls", {}, trustTestCa);
        ASSERT_EQ(reply.code, CURLE_OK) << host << ": " << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.body, "secure GET");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].tls);
    // A client pinned to HTTP/1.1 offers only http/1.1.
    EXPECT_EQ(requests[0].alpn, "http/1.1");

    // Without the test CA the peer check fails.
    EXPECT_EQ(client.perform(server.baseUrl() + "/untrusted").code, CURLE_PEER_FAILED_VERIFICATION);

    curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    if ((version->features & CURL_VERSION_HTTP2) != 0) {
        // A client willing to speak h2 gets it chosen; the server records the preface and hangs up.
        client.perform(server.baseUrl() + "/h2", {}, [&](CURL* c) {
            trustTestCa(c);
            curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
            // A cached connection has already agreed on http/1.1; a fresh one is needed for ALPN
            // to be negotiated again.
            curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
        });
        requests = server.requests();
        // The failed handshake above left no entry, so the h2 attempt is the third.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[2].alpn, "h2");
        // The HTTP/2 client preface begins with "PRI * HTTP/2.0", which reads like a request line
        // whose method is PRI.
        EXPECT_EQ(requests[2].method, "PRI");
    }
}

TEST(ScriptedServerTest, WrongNameCertificateFailsTheHostCheckOnly) {
    VL::Test::TempDir dir;
    const VL::Test::TestPki pki = VL::Test::makeTestPki(dir.path().string());
    ScriptedServer server({"127.0.0.1", 0, pki.wrongNameCertFile, pki.wrongNameKeyFile});
    server.setHandler([](const RecordedRequest&) { return answer(200, "reached"); });
    CurlClient client;
    const auto withCa = [&](long verifyHost) {
        // verifyHost is copied because it ends with the outer call, while pki lives for the whole
        // test. 2 makes curl compare the name in the certificate and 0 skips that; the chain is
        // checked either way.
        return [&pki, verifyHost](CURL* c) {
            curl_easy_setopt(c, CURLOPT_CAINFO, pki.caFile.c_str());
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verifyHost);
        };
    };
    // curl uses this one code for a bad chain and a bad name, so the second request, with the name
    // check off, is what tells them apart.
    EXPECT_EQ(client.perform(server.baseUrl() + "/", {}, withCa(2)).code, CURLE_PEER_FAILED_VERIFICATION);
    // The chain itself is sound: only the name is wrong.
    const CurlReply reply = client.perform(server.baseUrl() + "/", {}, withCa(0));
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "reached");
}

TEST(ScriptedServerTest, ListensOnIpv6LoopbackAndRefusesBadOptions) {
    std::unique_ptr<ScriptedServer> server;
    try {
        server = std::make_unique<ScriptedServer>(ServerOptions{"::1", 0, "", ""});
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    // An IPv6 address needs brackets in a URL so that its colons are not taken for the port
    // separator.
    EXPECT_EQ(server->baseUrl(), "http://[::1]:" + std::to_string(server->port()));
    server->enqueue(answer(200, "six"));
    CurlClient client;
    EXPECT_EQ(client.perform(server->baseUrl() + "/").body, "six");

    // A host given by name is rejected as a bad argument; missing certificate files and a port
    // already in use throw runtime_error instead.
    EXPECT_THROW(ScriptedServer(ServerOptions{"localhost", 0, "", ""}), std::invalid_argument);
    EXPECT_THROW(ScriptedServer(ServerOptions{"127.0.0.1", 0, "/nonexistent/cert.pem", "/nonexistent/key.pem"}),
                 std::runtime_error);
    // It has to stay alive so that its port is still in use when the next constructor tries it.
    ScriptedServer taken;
    EXPECT_THROW(ScriptedServer(ServerOptions{"127.0.0.1", taken.port(), "", ""}), std::runtime_error);
}

TEST(ScriptedServerTest, LargeBodiesCrossTlsBothWays) {
    VL::Test::TempDir dir;
    const VL::Test::TestPki pki = VL::Test::makeTestPki(dir.path().string());
    ScriptedServer server({"127.0.0.1", 0, pki.certFile, pki.keyFile});
    const std::string big = bigText(6 * 1024 * 1024);
    server.setHandler([&](const RecordedRequest& r) {
        // r.body is the decoded upload, so this compares the way in, while the check on the reply
        // compares the way out. A damaged upload yields the short "mismatch", which fails that
        // check as well.
        Answer a = answer(200, r.body == big ? big : "mismatch");
        a.gzipBody = r.target == "/zipped";
        return a;
    });
    CurlClient client;
    for (const std::string target : {"/plain", "/zipped"}) {
        // Built anew in each pass, since pos stands at the end after one upload.
        Upload upload{gzipCompress(big)};
        const CurlReply reply = client.perform(server.baseUrl() + target,
                                               {"Content-Encoding: gzip", "Transfer-Encoding: chunked", "Expect:"},
                                               [&](CURL* c) {
                                                   curl_easy_setopt(c, CURLOPT_CAINFO, pki.caFile.c_str());
                                                   curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
                                                   curl_easy_setopt(c, CURLOPT_POST, 1L);
                                                   curl_easy_setopt(c, CURLOPT_READFUNCTION, Upload::read);
                                                   curl_easy_setopt(c, CURLOPT_READDATA, &upload);
                                               });
        ASSERT_EQ(reply.code, CURLE_OK) << target << ": " << curl_easy_strerror(reply.code);
        // Comparing inside EXPECT_TRUE keeps a failure to one size in bytes, where EXPECT_EQ would
        // print the texts themselves.
        EXPECT_TRUE(reply.body == big) << target << ": " << reply.body.size() << " bytes";
    }
    EXPECT_EQ(server.requests().size(), 2u);
}
