/*
 * Drives single exchanges against a scripted server and checks both sides: what the server
 * recorded and what the request object holds afterwards. A typical test queues answers first,
 * builds a request, runs it through the fixture's exchange and then compares the return code, the
 * request's result fields, the recorded requests and the log. The queue has to be filled before
 * the exchange, because the server answers while the call blocks. Failures of many kinds, such as
 * a refused port, a time-out, a raised stop flag or an answer past a cap, come back as -1, so the
 * tests tell them apart by the error text, the time-out flag and the log. Misuse of a busy
 * Transfer ends the process instead and is tested in a death test.
 */
#include "TransferFixture.h"

#include "Keelhold/Transfer/CurlException.h"
#include "Keelhold/Transfer/ExchangeStop.h"

#include <atomic>
#include <thread>

namespace {

using namespace VL::Test;
using namespace std::chrono_literals;
namespace T = VL::Transfer;

using TransferTest = TransferFixture;

// Bytes that compress to several gzip blocks and chunks.
std::string sampleBody()
{
    // The text depends on nothing but the loop counter, so two calls give equal strings and a test
    // can call it once to send and again to compare. The multiplication scatters the numbers: i =
    // 12 gives 95028, i = 13 gives 102947 % 100003 = 2944. Each line also carries a two-byte UTF-8
    // character and a CR LF, which would show up any text conversion on the way.
    std::string body;
    for (int i = 0; body.size() < 200000; ++i) body += "line " + std::to_string(i * 7919 % 100003) + " \xc3\xa4\r\n";
    return body;
}

// Sends the same validators and receives the same headers in each case, so the differing results
// can come only from the status. On 200 the request takes the server's new values, on 304 it takes
// the ones it sent, and on 404 both fields stay empty.
TEST_F(TransferTest, ValidatorsFollowTheStatus)
{
    Srv::ScriptedServer server;
    struct Case {
        int status;
        std::string lastModified, eTag;   // expected afterwards
    } cases[] = {
        {200, "Mon, 01 Jan 2024 00:00:00 GMT", "\"v2\""},
        {304, "sent-date", "\"sent\""},   // the validators sent carry over
        {404, "", ""},                    // left as they were
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server.enqueue(answer(c.status, "x", {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"ETag", "\"v2\""}}));
        TransferRequest r = request(server.baseUrl() + "/policy", T::MethodGet);
        r.ifModifiedSince = "sent-date";
        r.ifNoneMatch = "\"sent\"";
        EXPECT_EQ(exchange(r), c.status);
        EXPECT_EQ(r.responseCode, c.status);
        EXPECT_EQ(r.lastModified, c.lastModified);
        EXPECT_EQ(r.eTag, c.eTag);
        // The header list keeps the server's ETag for every status, even where the eTag field does
        // not take it over.
        EXPECT_EQ(r.responseHeaders.getValue("ETag"), "\"v2\"");
        EXPECT_GT(r.responseTime, 0);
        const Srv::RecordedRequest got = server.requests().back();
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(got.target, "/policy");
        EXPECT_EQ(got.header("If-Modified-Since"), "sent-date");
        EXPECT_EQ(got.header("If-None-Match"), "\"sent\"");
    }
    EXPECT_TRUE(log.has(L"- Server Response: 304 Not Modified.", L"INFO"));
    EXPECT_TRUE(log.has(L"- Server Response: 404 Not Found.", L"INFO"));
}

TEST_F(TransferTest, GzipAnswerIsDecoded)
{
    Srv::ScriptedServer server;
    Srv::Answer a = answer(200, sampleBody());
    // The server compresses the body on its side, so the comparison below holds only if the client
    // decodes it before storing.
    a.gzipBody = true;
    server.enqueue(a);
    TransferRequest r = request(server.baseUrl() + "/", T::MethodGet);
    EXPECT_EQ(exchange(r), 200);
    EXPECT_EQ(r.responseBody.str(), sampleBody());
    EXPECT_NE(server.requests().at(0).header("Accept-Encoding").find("gzip"), std::string::npos);
}

// A HEAD answer with status 200 leaves the validator fields empty, unlike a GET with the same
// status. The values remain readable in the response headers, and the log stays free of the status
// and header lines.
TEST_F(TransferTest, HeadLogsNoStatusAndKeepsValidators)
{
    Srv::ScriptedServer server;
    server.enqueue(answer(200, "", {{"ETag", "\"v9\""}, {"Last-Modified", "today"}}));
    TransferRequest r = request(server.baseUrl() + "/ping", T::MethodHead);
    EXPECT_EQ(exchange(r), 200);
    EXPECT_GT(r.responseTime, 0);
    EXPECT_EQ(r.responseHeaders.getValue("ETag"), "\"v9\"");
    EXPECT_EQ(r.eTag, "");
    EXPECT_EQ(r.lastModified, "");
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
    EXPECT_FALSE(log.has(L"- Server Response"));
    EXPECT_FALSE(log.has(L"- Header Information"));
}

// Both upload methods share one wire form: the length is not announced, so the body goes out in
// chunks and Content-Length stays empty. The conditional date travels as X-Lists-Last-Received
// here, whereas a GET carries it in If-Modified-Since.
TEST_F(TransferTest, UploadsArriveChunkedAndGzipped)
{
    Srv::ScriptedServer server;
    for (std::int32_t method : {T::MethodPut, T::MethodPost}) {
        SCOPED_TRACE(method);
        server.enqueue(answer(200));
        TransferRequest r = request(server.baseUrl() + "/client", method, sampleBody());
        r.ifModifiedSince = "lists-date";
        EXPECT_EQ(exchange(r), 200);
        const Srv::RecordedRequest got = server.requests().back();
        EXPECT_EQ(got.method, method == T::MethodPut ? "PUT" : "POST");
        EXPECT_TRUE(got.chunked);
        EXPECT_EQ(got.header("Content-Length"), "");
        EXPECT_EQ(got.header("Content-Type"), "text/plain");
        EXPECT_EQ(got.header("Content-Encoding"), "gzip");
        EXPECT_EQ(got.header("Expect"), "");
        EXPECT_EQ(got.header("X-Lists-Last-Received"), "lists-date");
        EXPECT_EQ(got.header("X-No-Content-If-Match"), "");
        // The recorded body is the decoded text, while rawBody holds the compressed bytes that are
        // checked next.
        EXPECT_EQ(got.body, sampleBody());
        // gzip, deflate, no name, no comment, no extra field.
        ASSERT_GE(got.rawBody.size(), 10u);
        // The length is given explicitly because the fourth byte is zero, and a string built from
        // the bare literal would end before it.
        EXPECT_EQ(got.rawBody.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
        EXPECT_LT(got.rawBody.size(), sampleBody().size() / 2);
    }
    EXPECT_TRUE(log.has(L"- Server Response: 200 OK.", L"INFO"));
}

// With nothing written to the body the server still gets the gzip signature bytes, since the
// request declares a gzip body whatever its size.
TEST_F(TransferTest, AnEmptyBodyIsStillAGzipStream)
{
    Srv::ScriptedServer server;
    server.enqueue(answer(204));
    TransferRequest r = request(server.baseUrl() + "/", T::MethodPost);
    EXPECT_EQ(exchange(r), 204);
    const Srv::RecordedRequest got = server.requests().at(0);
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.rawBody.substr(0, 2), "\x1f\x8b");
}

// Redirects: the request's limit, the server's endpoint change, foreign schemes, uploads
// resent whole and only the last answer's body kept.
TEST_F(TransferTest, RedirectTable)
{
    // One server and one log serve all rows, and each row brings its own answers. A limit of N
    // permits N redirects and so at most N + 1 requests; the answer at which following stops
    // supplies both the return code and the body.
    Srv::ScriptedServer server;
    const std::string next = server.baseUrl() + "/next";
    struct Case {
        const char* name;
        std::int32_t method;
        std::int32_t limit;
        std::vector<Srv::Answer> answers;
        int code;
        std::size_t requests;
        std::string body;
        const wchar_t* line;   // a log line the case writes
    };
    // With limit 1 the first redirect is followed and the second is returned: 302 leads to /next,
    // then the 307 and its body "again" are the result after two requests. Blanks around a
    // Location are tolerated, but a relative one is not followed. An endpoint header stops the
    // exchange at the 301 although the limit of 5 is not used up and a Location is present.
    const Case cases[] = {
        {"limit 0", T::MethodGet, 0, {answer(302, "moved", {{"Location", next}})}, 302, 1, "moved",
         L"- The limit of 0 redirects was reached, so we won't follow 302"},
        {"limit 1 followed", T::MethodGet, 1, {answer(302, "moved", {{"Location", " " + next + " "}}), answer(200, "final")},
         200, 2, "final", L"We will do a temporary redirect."},
        {"limit 1, second redirect", T::MethodGet, 1,
         {answer(302, "moved", {{"Location", next}}), answer(307, "again", {{"Location", next}})}, 307, 2, "again",
         L"- The limit of 1 redirects was reached, so we won't follow 307"},
        {"endpoint change", T::MethodGet, 5,
         {answer(301, "gone", {{"Location", next}, {"X-Server-Endpoint-URI", "https://new.example/api/"}})}, 301, 1,
         "gone", L"- The server is forcing us to a new URI: \"https://new.example/api/\"."},
        {"foreign scheme", T::MethodGet, 3, {answer(303, "ftp", {{"Location", "ftp://127.0.0.1/x"}})}, 303, 1, "ftp",
         L"to non-HTTP address: \"ftp://127.0.0.1/x\". Ignore."},
        {"relative location", T::MethodGet, 3, {answer(308, "rel", {{"Location", "/next"}})}, 308, 1, "rel",
         L"to non-HTTP address: \"/next\"."},
        {"post resent", T::MethodPost, 1, {answer(307, "moved", {{"Location", next}}), answer(200, "taken")}, 200, 2,
         "taken", L"We will do a temporary redirect."},
        {"put resent", T::MethodPut, 2,
         {answer(301, "moved", {{"Location", next}}), answer(302, "moved", {{"Location", next}}), answer(201, "made")},
         201, 3, "made", L"We will do a temporary redirect."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requests().size();
        for (const Srv::Answer& a : c.answers) server.enqueue(a);
        TransferRequest r = request(server.baseUrl() + "/first", c.method, sampleBody());
        r.redirectLimit = c.limit;
        EXPECT_EQ(exchange(r), c.code);
        // Following a redirect does not alter the caller's URL, so the request still names the
        // address it was built with.
        EXPECT_EQ(r.url, server.baseUrl() + "/first");
        EXPECT_EQ(r.responseBody.str(), c.body);
        const auto all = server.requests();
        ASSERT_EQ(all.size() - before, c.requests);
        EXPECT_EQ(all[before].target, "/first");
        for (std::size_t i = before + 1; i < all.size(); ++i) {
            EXPECT_EQ(all[i].target, "/next");
            // The method survives each hop: the PUT stays a PUT after a 301 and a 302, and uploads
            // are repeated with their full body.
            EXPECT_EQ(all[i].method, all[before].method);
            if (c.method != T::MethodGet) {
                EXPECT_EQ(all[i].body, sampleBody());
            }
        }
        EXPECT_TRUE(log.has(c.line)) << c.name;
    }
    // A negative limit performs nothing.
    TransferRequest r = request(server.baseUrl() + "/never", T::MethodGet);
    // Limit 0 still sends the first request, so a negative limit is the value that sends none; the
    // result is -1 and the server's count does not move.
    r.redirectLimit = -1;
    const std::size_t before = server.requests().size();
    EXPECT_EQ(exchange(r), -1);
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(TransferTest, ARefusedPortGivesNoResponse)
{
    std::string url;
    {
        // The server exists just long enough to supply a port, and leaving the scope releases it
        // so that the connection is refused.
        Srv::ScriptedServer gone;
        url = gone.baseUrl() + "/";
    }
    TransferRequest r = request(url, T::MethodGet);
    // A recognisable value is set beforehand to show that a failed exchange leaves the response
    // time untouched instead of clearing it.
    r.responseTime = 7;
    EXPECT_EQ(exchange(r), -1);
    EXPECT_EQ(r.responseCode, -1);
    EXPECT_FALSE(r.errorText.empty());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.responseTime, 7);
    EXPECT_TRUE(log.has(L"- Connection setup fail. Error details: ", L"ERROR"));
    EXPECT_TRUE(log.has(L"- Connector curl error(7)", L"WARN"));
}

TEST_F(TransferTest, ASilentServerTimesOut)
{
    Srv::ScriptedServer server;
    Srv::Answer silent;
    silent.silent = true;
    server.enqueue(silent);
    TransferRequest r = request(server.baseUrl() + "/", T::MethodGet);
    // The server accepts the connection and then says nothing, so the overall limit of 2 seconds
    // ends the wait. The 10 second bound below leaves room for a slow machine while still catching
    // an exchange that hangs.
    r.connectTimeout = 1;
    r.timeout = 2;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(r), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.errorText.empty());
    server.stop();
}

TEST_F(TransferTest, TheStopFlagEndsAnExchangeSoon)
{
    Srv::ScriptedServer server;
    Srv::Answer silent;
    silent.silent = true;
    for (std::int32_t method : {T::MethodGet, T::MethodPost}) {
        SCOPED_TRACE(method);
        server.enqueue(silent);
        std::atomic<bool> stop{false};
        TransferRequest r = request(server.baseUrl() + "/", method, "body");
        r.stop = &stop;
        // The count is taken before the helper thread starts, so that it waits for this round's
        // request and not for one of an earlier round.
        const std::size_t before = server.requests().size();
        std::thread raiser([&] {
            // Raising the flag only after the request has arrived places the stop in the middle of
            // the exchange, while the client waits for an answer that never comes.
            server.waitForRequests(before + 1, 10s);
            stop = true;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(exchange(r), -1);
        const auto took = std::chrono::steady_clock::now() - start;
        // The helper thread refers to local variables of this loop round, so it must have ended
        // before they go out of scope.
        raiser.join();
        EXPECT_LT(took, 5s);   // far below the 20 s time-out
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(log.has(L"- Connector curl error(42)", L"WARN"));
    }
    // A flag raised before the exchange stops it without an answer, also when it is the
    // thread's flag rather than the request's.
    std::atomic<bool> stop{true};
    server.enqueue(answer(200));
    TransferRequest r = request(server.baseUrl() + "/", T::MethodGet);
    r.stop = &stop;
    EXPECT_EQ(exchange(r), -1);
    {
        // The guard installs the flag for this thread only while its scope lasts; the request
        // itself has no flag. Afterwards the thread's flag has to be null again, or the last
        // request below would be stopped too.
        VL::Transfer::ScopedExchangeStop threadStop(&stop);
        TransferRequest viaThread = request(server.baseUrl() + "/", T::MethodGet);
        EXPECT_EQ(exchange(viaThread), -1);
    }
    EXPECT_EQ(VL::Transfer::threadExchangeStop(), nullptr);
    TransferRequest after = request(server.baseUrl() + "/", T::MethodGet);
    EXPECT_GT(exchange(after), 0);
    server.stop();
}

TEST_F(TransferTest, AnswersPastTheCapsAreAbandoned)
{
    Srv::ScriptedServer server;
    struct Case {
        const char* name;
        std::size_t bodyCap, headerCap;
        Srv::Answer answer;
        int code;
    };
    // 65536 equal characters shrink far below the 4096 byte cap when compressed, so only counting
    // after decoding can trip it.
    Srv::Answer gzipped = answer(200, std::string(64 * 1024, 'a'));
    gzipped.gzipBody = true;   // small on the wire, the cap counts decoded bytes
    // The cap itself is still allowed: 4096 bytes pass and 4097 fail. The other cap is 1 MiB in
    // each row, so only one limit can be the cause.
    const Case cases[] = {
        {"body at the cap", 4096, 1 << 20, answer(200, std::string(4096, 'b')), 200},
        {"body past the cap", 4096, 1 << 20, answer(200, std::string(4097, 'b')), -1},
        {"decoded body past the cap", 4096, 1 << 20, gzipped, -1},
        {"headers past the cap", 1 << 20, 2048, answer(200, "ok", {{"X-Big", std::string(4096, 'h')}}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.answer);
        TransferRequest r = request(server.baseUrl() + "/", T::MethodGet);
        // Built here rather than through the fixture's exchange, which creates a Transfer without
        // caps of its own.
        T::Transfer transfer(c.bodyCap, c.headerCap);
        EXPECT_EQ(transfer.receive(r), c.code);
        if (c.code == -1) {
            // An abandoned answer leaves no partial body and no status behind, although the server
            // did send a 200.
            EXPECT_EQ(r.responseBody.str(), "");
            EXPECT_EQ(r.responseCode, -1);
        } else {
            EXPECT_EQ(r.responseBody.str().size(), 4096u);
        }
    }
    // The two come from the plain body of 4097 bytes and the gzipped one; the body of exactly 4096
    // bytes writes no such line.
    EXPECT_EQ(log.count(L"- The server's answer passed the limit of 4096 bytes for its body", L"ERROR"), 2u);
    EXPECT_EQ(log.count(L"- The server's answer passed the limit of 2048 bytes for its headers", L"ERROR"), 1u);
    EXPECT_EQ(T::Transfer::MaxBodyBytes, 256u * 1024 * 1024);
    EXPECT_EQ(T::Transfer::MaxHeaderBytes, 1024u * 1024);
}

TEST_F(TransferTest, OnlyWebSchemesAreSpoken)
{
    TempDir dir;
    TransferRequest r = request("file://" + (dir / "x").string(), T::MethodGet);
    EXPECT_EQ(exchange(r), -1);
    EXPECT_FALSE(r.errorText.empty());
}

TEST_F(TransferTest, OneTransferServesExchangesOneAfterAnother)
{
    Srv::ScriptedServer server;
    server.setHandler([](const Srv::RecordedRequest& got) { return answer(200, got.method + " " + got.body); });
    // GET and POST alternate on one object to show that nothing carries over. From the second
    // round on, the GET follows a POST, and the echoed "GET " with no text after it proves that
    // neither the method nor the body lingered.
    T::Transfer transfer;
    for (int i = 0; i < 3; ++i) {
        TransferRequest get = request(server.baseUrl() + "/", T::MethodGet);
        EXPECT_EQ(transfer.receive(get), 200);
        EXPECT_EQ(get.responseBody.str(), "GET ");
        TransferRequest post = request(server.baseUrl() + "/", T::MethodPost, "n" + std::to_string(i));
        EXPECT_EQ(transfer.send(post), 200);
        EXPECT_EQ(post.responseBody.str(), "POST n" + std::to_string(i));
    }
}

// Exchanges on several threads at once share nothing but libcurl's one-time set-up.
TEST_F(TransferTest, ExchangesRunSideBySide)
{
    Srv::ScriptedServer server;
    server.setHandler([](const Srv::RecordedRequest& got) { return answer(200, got.target + got.body); });
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                TransferRequest r = request(server.baseUrl() + "/" + id, i % 2 ? T::MethodPost : T::MethodGet, id);
                // The server echoes path and body, so an answer delivered to the wrong exchange
                // does not match. Thread 2 expects "/2-2" for its GET with i = 2, whose body is
                // not sent, and "/2-32-3" for its POST with i = 3. Four threads with five
                // exchanges each make the 20 counted below.
                if (exchange(r) == 200 && r.responseBody.str() == "/" + id + (i % 2 ? id : "")) ++right;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), 20);
}

}  // namespace

namespace {

using namespace VL::Test;
using namespace std::chrono_literals;
namespace T = VL::Transfer;

// The constructor takes the option first and the code second, while the message names the code
// first. The checks run on a copy, which has to keep the message, the text and both numbers.
TEST(CurlException, NamesOptionCodeAndLibcurlsText)
{
    const T::TransferImpl::CurlException e(10002, 3);
    const T::TransferImpl::CurlException copy = e;
    EXPECT_EQ(std::string(copy.what()), "CURL error [3] for option [10002]: " + copy.text());
    EXPECT_FALSE(copy.text().empty());
    EXPECT_EQ(copy.option(), 10002);
    EXPECT_EQ(copy.code(), 3);
}

// A Transfer busy with one exchange refuses a second one: a programming error that ends the
// process with one line on the standard error stream.
TEST(TransferDeathTest, ASecondExchangeOnABusyTransferAborts)
{
    // In this style the child process starts the test program afresh for the death test, which
    // suits a statement that starts threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto overlap = [] {
        Srv::ScriptedServer server;
        Srv::Answer silent;
        silent.silent = true;
        server.enqueue(silent);
        T::Transfer transfer;
        TransferRequest first;
        first.url = server.baseUrl() + "/";
        first.timeout = 10;
        std::thread busy([&] { transfer.receive(first); });
        // The second receive is expected to end the process while the first still waits, so there
        // is no point at which the thread could be joined.
        busy.detach();
        // Once the server has the first request the Transfer is certainly in use; without this
        // wait the second call could get in first.
        server.waitForRequests(1, 10s);
        TransferRequest second;
        second.url = first.url;
        transfer.receive(second);
    };
    // The pattern leaves the folder and the line number open, so moving code inside the source
    // does not break the test.
    EXPECT_DEATH(overlap(), R"(ERROR\[.*Transfer\.cpp, receive:[0-9]+\]: )");
}

}  // namespace
