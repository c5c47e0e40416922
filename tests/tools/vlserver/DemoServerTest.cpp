/*
 * Tests the demonstration server at two levels: in this process, by passing hand-made requests to
 * its handler, and as a real program, started as a child and reached by curl over TLS. The
 * in-process tests cover the routes, the policy tag, the record files with their limits, the MIME
 * reader and the policy text. The program tests cover the way from start through the port file and
 * requests to a stop by signal, and the refusal of bad options. The sample policy and query below
 * are shared, and several expectations compare against them byte for byte.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CurlClient.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "vlserver/DemoPolicy.h"
#include "vlserver/DemoServer.h"
#include "vlserver/Gzip.h"
#include "vlserver/MimeParts.h"
#include "vlserver/ScriptedServer.h"

// Handed to posix_spawn so that the started programs get this process's environment.
extern char** environ;

using namespace VL::TestServer;
using VL::Test::CurlClient;
using VL::Test::CurlReply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBase = "/vlserver/level-0/mime-api/";
const std::string kUser = kBase + "11111111-2222-3333-4444-555555555555/aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kPolicy = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"p\"\r\n\r\n--p\r\n"
                            "Content-Type: text/plain\r\n\r\npolicy\r\n--p--\r\n";

// A one-file query as agents send it: its entry part is multipart but has no boundary.
const std::string kQuery =
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/x-vlmx-client-message; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello\r\n"
    "--outer\r\n"
    "Content-Type: multipart/x-vlmx-client-inventory; boundary=inner\r\n"
    "Clear-Inventory-First: True\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: multipart/x-vlmx-client-inventory-entry\r\n"
    "File-Hash: 0123abcd\r\n"
    "\r\n"
    "--inner--\r\n"
    "--outer--\r\n";

// Builds a request as if already received. The raw and the decoded body are the same, as for a
// body sent without an encoding. The two fixed headers reappear word for word in the expected
// record files, so a change here must be made there too.
RecordedRequest request(std::string method, std::string target, std::string body = "") {
    RecordedRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version = "HTTP/1.1";
    r.headers = {{"Host", "127.0.0.1"}, {"X-Test", "yes"}};
    r.body = std::move(body);
    r.rawBody = r.body;
    return r;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Sends the same requests to a server with a policy and to one without. Where the first answers
// 200 with the policy, the second answers 204 with no body; the other routes answer alike.
TEST(DemoServerTest, RoutesAnswerWithTheServerUuid) {
    DemoOptions options;
    options.policy = kPolicy;
    DemoServer withPolicy(options);
    DemoServer withoutPolicy(DemoOptions{"custom-uuid", std::nullopt, {}});
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;      // with a policy
        int noPolicy;    // without one
        bool policyBody;
    };
    const Case cases[] = {
        {"HEAD", kUser, "", 200, 200, false},
        {"HEAD", kBase + "00000000-0000-0000-0000-000000000000/00000000-0000-0000-0000-000000000000", "", 200, 200, false},
        {"PUT", kUser + "/client", "", 201, 201, false},
        {"PUT", kUser + "/client?active=false", "", 201, 201, false},
        {"GET", kUser, "", 200, 204, true},
        {"GET", kUser + "?active=false", "", 200, 204, true},
        {"POST", kUser, "client information", 200, 204, true},
        {"POST", kUser + "/inventory/virtual?noUnrelatedRules=true&active=false", kQuery, 200, 204, true},
        {"POST", kUser + "/inventory/virtual?noUnrelatedRules=true", "not a query", 400, 400, false},
        {"POST", kUser + "/reports", "events", 204, 204, false},
        {"GET", "/", "", 404, 404, false},
        {"GET", kUser + "/", "", 404, 404, false},
        {"DELETE", kUser, "", 404, 404, false},
        {"PUT", kUser, "", 404, 404, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.method) + " " + c.target;
        const Answer a = withPolicy.handle(request(c.method, c.target, c.body));
        const Answer b = withoutPolicy.handle(request(c.method, c.target, c.body));
        EXPECT_EQ(a.status, c.status) << name;
        EXPECT_EQ(b.status, c.noPolicy) << name;
        EXPECT_EQ(a.body == kPolicy, c.policyBody) << name;
        // The text of a 400 is left open by comparing it with itself; every other answer without a
        // policy must have an empty body.
        EXPECT_EQ(b.body, c.status == 400 ? b.body : "") << name;
        if (c.status != 404) {
            // Tells a policy fetched by GET or POST on the user's path from one returned for an
            // inventory query. The first has two headers, the server UUID and the ETag; the second
            // has the UUID alone, like the answers without a policy.
            const bool polled = c.policyBody && c.target.find("/inventory/") == std::string::npos;
            ASSERT_EQ(a.headers.size(), polled ? 2u : 1u) << name;  // a polled policy has its ETag
            EXPECT_EQ(a.headers[0], (std::pair<std::string, std::string>(kServerUuidHeader, kDemoServerUuid)));
            EXPECT_EQ(b.headers[0].second, "custom-uuid");
        } else {
            // A path or method outside the routes does not even get the UUID header.
            EXPECT_TRUE(a.headers.empty()) << name;
        }
    }
    // Refused requests count too, the 400 and the 404s included.
    EXPECT_EQ(withPolicy.handled(), std::size(cases));
}

// A poll with the policy's tag gets "unchanged"; a new tag or none gets the policy again, and
// the one-file query always gets it.
TEST(DemoServerTest, APollWithThePolicysTagIsAnsweredUnchanged) {
    DemoOptions options;
    options.policy = kPolicy;
    DemoServer server(options);
    const Answer first = server.handle(request("GET", kUser));
    std::string tag;
    for (const auto& [key, value] : first.headers) {
        if (key == "ETag") tag = value;
    }
    ASSERT_EQ(first.status, 200);
    ASSERT_FALSE(tag.empty());
    // The tag depends on the policy text and not on the server object: a second server with equal
    // options gives the same one, and a single added space changes it. Taking the last header
    // relies on the ETag coming after the UUID.
    EXPECT_EQ(tag, DemoServer(options).handle(request("GET", kUser)).headers.back().second) << "tag of the text";
    options.policy = kPolicy + " ";
    EXPECT_NE(tag, DemoServer(options).handle(request("GET", kUser)).headers.back().second);

    // Each method has its own header: GET heeds If-None-Match and answers 304, POST heeds
    // X-No-Content-If-Match and answers 204. A matching tag in the wrong header for GET is
    // ignored, and an empty value does not count as a match.
    const struct {
        const char* method;
        std::string target;
        std::string header;
        std::string value;
        int status;
    } cases[] = {
        {"GET", kUser, "If-None-Match", tag, 304},
        {"GET", kUser, "If-None-Match", "\"other\"", 200},
        {"GET", kUser, "X-No-Content-If-Match", tag, 200},
        {"POST", kUser, "X-No-Content-If-Match", tag, 204},
        {"POST", kUser, "X-No-Content-If-Match", "", 200},
        {"POST", kUser + "/inventory/virtual", "X-No-Content-If-Match", tag, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.header + " " + c.value);
        // The inventory route needs a real query, because it answers other text with 400.
        RecordedRequest r = request(c.method, c.target, c.target.ends_with("virtual") ? kQuery : "information");
        r.headers.emplace_back(c.header, c.value);
        const Answer answer = server.handle(r);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body == kPolicy, c.status == 200);
    }
}

TEST(DemoServerTest, EachRequestIsWrittenAsANumberedFile) {
    VL::Test::TempDir dir;
    // Neither folder exists yet, so the server has to create the whole path.
    DemoServer demo(DemoOptions{kDemoServerUuid, std::nullopt, dir / "records" / "nested"});
    demo.handle(request("HEAD", kUser));
    // The explicit length keeps the zero byte in the middle, where a plain literal would end. The
    // literal has 13 bytes and the 14th is its closing zero, so the record must keep a zero at the
    // end as well.
    demo.handle(request("POST", kUser + "/reports", std::string("line\r\n\0binary", 14)));
    demo.handle(request("G/../ET", kUser));  // the client's method never makes the path
    const fs::path folder = dir / "records" / "nested";
    EXPECT_EQ(readAll(folder / "000001-HEAD.txt"),
              "HEAD " + kUser + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: yes\r\n\r\n");
    EXPECT_EQ(readAll(folder / "000002-POST.txt"),
              "POST " + kUser + "/reports HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: yes\r\n\r\n" +
                  std::string("line\r\n\0binary", 14));
    // The slashes and dots are dropped from the method, leaving GET in the file name.
    EXPECT_TRUE(fs::exists(folder / "000003-GET.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);

    // A record folder that cannot be written fails the request instead of losing it.
    fs::remove_all(folder);
    // With the folder gone, a plain file takes its name, so the server can neither write into it
    // nor create it again.
    std::ofstream(folder) << "a file where the folder was";
    EXPECT_THROW(demo.handle(request("HEAD", kUser)), std::runtime_error);
}

TEST(DemoServerTest, RecordsStayBoundedInNumberAndSize) {
    VL::Test::TempDir dir;
    DemoOptions options{kDemoServerUuid, std::nullopt, dir / "records"};
    options.recordLimit = 3;
    options.recordBodyLimit = 10;
    DemoServer demo(options);
    // These five are numbered 1 to 5 and the POST below is 6. With a limit of 3, the files 4, 5
    // and 6 remain.
    for (int i = 0; i < 5; ++i) demo.handle(request("HEAD", kUser));
    demo.handle(request("POST", kUser + "/reports", std::string(100, 'x')));
    const fs::path folder = dir / "records";
    // The newest three, numbered as they came.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    EXPECT_FALSE(fs::exists(folder / "000003-HEAD.txt"));
    EXPECT_TRUE(fs::exists(folder / "000004-HEAD.txt"));
    // Of the 100 body bytes the first 10 are kept and the other 90 are only counted in the closing
    // note. The request line and headers are written in full.
    EXPECT_EQ(readAll(folder / "000006-POST.txt"),
              "POST " + kUser + "/reports HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: yes\r\n\r\n" + std::string(10, 'x') +
                  "\r\n[90 more bytes not kept]\r\n");
    // The count covers all requests handled, not just the three still on disk.
    EXPECT_EQ(demo.handled(), 6u);
}

TEST(DemoServerTest, MimeLeafPartsReadTheEntryWithoutBoundaryAsHeaders) {
    // The query nests one multipart in another, yet only the two leaves come back: the text and
    // the inventory entry. The entry calls itself multipart but names no boundary, so it cannot be
    // split and is itself a leaf, with its headers readable and an empty body.
    const auto parts = mimeLeafParts(kQuery);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].header("content-type"), "text/plain");
    EXPECT_EQ(parts[0].body, "hello");
    EXPECT_EQ(mimeMediaType(parts[1].header("Content-Type")), "multipart/x-vlmx-client-inventory-entry");
    EXPECT_EQ(parts[1].header("File-Hash"), "0123abcd");
    EXPECT_EQ(parts[1].body, "");

    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> bodies;
    };
    // A line break right before a delimiter belongs to the delimiter, so the child gives "second"
    // without one, while a message that is not multipart keeps its last newline. A delimiter must
    // match the whole boundary: with boundary b, the line "--bb" is body text.
    const Case cases[] = {
        {"no headers at all", "just text", {"just text"}},
        {"single part", "Content-Type: text/plain\n\nbody\n", {"body\n"}},
        {"header-only child, no blank line, LF ends",
         "Content-Type: multipart/a; boundary=b\n\n--b\nContent-Type: multipart/x\nFile-Hash: 1\n--b\n\nsecond\n--b--\n",
         {"", "second"}},
        {"preamble and epilogue dropped, missing close keeps the last child",
         "Content-Type: multipart/a; boundary=\"b c\"\r\n\r\npreamble\r\n--b c\r\n\r\none\r\n--b c\r\n\r\ntwo",
         {"one", "two"}},
        {"a delimiter-like line inside a body is not one",
         "Content-Type: multipart/a; boundary=b\r\n\r\n--b\r\n\r\n--bb\r\n--b--\r\n", {"--bb"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> bodies;
        for (const MimePart& part : mimeLeafParts(c.message)) bodies.push_back(part.body);
        EXPECT_EQ(bodies, c.bodies) << c.name;
    }
    // The parameter name matches in either case and the quotes are removed. A missing parameter
    // gives an empty string.
    EXPECT_EQ(mimeParameter("multipart/a; Boundary=\"x y\"; charset=utf-8", "boundary"), "x y");
    EXPECT_EQ(mimeParameter("text/plain", "boundary"), "");

    // Nesting past the limit ends as leaves, not as a deep recursion.
    std::string deep = "x";
    // Each turn wraps the message so far in one more multipart. The boundaries b0 to b199 all
    // differ, so a level's delimiters cannot be taken for those of another.
    for (int i = 0; i < 200; ++i) deep = "Content-Type: multipart/a; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                                         std::to_string(i) + "\r\n" + deep + "\r\n--b" + std::to_string(i) + "--\r\n";
    // One leaf is expected whatever the depth limit is, as each level has a single child.
    EXPECT_EQ(mimeLeafParts(deep).size(), 1u);
}

// The program itself: started on a free port, exchanged with over TLS, stopped by SIGTERM.
TEST(DemoServerTest, ProgramServesRecordsAndStopsOnSigterm) {
    VL::Test::TempDir dir;
    const VL::Test::TestPki pki = VL::Test::makeTestPki(dir.path().string());
    std::ofstream(dir / "policy.mime", std::ios::binary) << kPolicy;
    const std::string program = std::string(VL_BINARY_DIR) + "/tools/vlserver/vlserver";
    const std::string portFile = (dir / "port").string();
    const std::string output = (dir / "out.txt").string();
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the port file
    // tells which one it was.
    std::vector<std::string> args = {program,         "--listen",      "127.0.0.1:0",
                                     "--tls-cert",    pki.certFile,    "--tls-key",
                                     pki.keyFile,     "--record-dir",  (dir / "records").string(),
                                     "--policy",      (dir / "policy.mime").string(),
                                     "--server-uuid", "demo-uuid-1",   "--port-file",
                                     portFile};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file, which serves as the message if the start fails and is
    // checked for the program's own lines at the end.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    // Besides testing, this reaps the child and fills in status. Once it has returned true the pid
    // is spent, and a further call would return false.
    const auto exited = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };

    ASSERT_TRUE(VL::Test::eventually([&] { return fs::exists(portFile); })) << readAll(output);
    // Only the first line of the port file is used, without its newline.
    const std::string url = "https://127.0.0.1:" + readAll(portFile).substr(0, readAll(portFile).find('\n'));
    // Makes curl trust the test's own CA, so certificate checking stays on. It has to be applied
    // for every request, because the client resets its handle each time.
    const auto tls = [&](CURL* c) { curl_easy_setopt(c, CURLOPT_CAINFO, pki.caFile.c_str()); };
    CurlClient client;
    const CurlReply head = client.perform(url + kUser, {}, [&](CURL* c) {
        tls(c);
        // NOBODY turns the request into a HEAD.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    });
    EXPECT_EQ(head.code, CURLE_OK) << curl_easy_strerror(head.code);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.headers.find("X-VELMX-Server-UUID: demo-uuid-1\r\n"), std::string::npos);

    // The query goes up gzip-encoded; the record holds it decoded.
    const std::string zipped = gzipCompress(kQuery);
    const CurlReply query = client.perform(url + kUser + "/inventory/virtual?noUnrelatedRules=true",
                                           {"Content-Encoding: gzip"}, [&](CURL* c) {
                                               tls(c);
                                               // curl does not copy these bytes, so zipped must
                                               // live until the call returns. The size is given
                                               // because compressed data may hold zero bytes, at
                                               // which curl would otherwise stop counting.
                                               curl_easy_setopt(c, CURLOPT_POSTFIELDS, zipped.data());
                                               curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(zipped.size()));
                                           });
    EXPECT_EQ(query.status, 200);
    EXPECT_EQ(query.body, kPolicy);
    // The HEAD above took number 1, so the query is record 2.
    const std::string record = readAll(dir / "records" / "000002-POST.txt");
    EXPECT_EQ(record.rfind("POST " + kUser + "/inventory/virtual?noUnrelatedRules=true HTTP/1.1\r\n", 0), 0u);
    // The record must end with the query in plain form, although it was sent compressed.
    EXPECT_EQ(record.substr(record.size() - kQuery.size()), kQuery);

    // Shows that the program is still running after the requests, so the exit seen below comes
    // from the signal.
    EXPECT_FALSE(exited());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const bool ended = VL::Test::eventually(exited, 5s);
    // A child that ignores the signal is killed and reaped before the assertion, so that it does
    // not outlive the test.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    // The program must handle SIGTERM and exit with 0; being ended by the signal itself would not
    // count.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = readAll(output);
    EXPECT_NE(out.find("vlserver: listening on " + url), std::string::npos) << out;
    EXPECT_NE(out.find("vlserver: stopped (2 requests)"), std::string::npos) << out;
}

// A demonstration left running must not fill its log folder at DEBUG: the policy may name the
// agent's level.
TEST(DemoServerTest, TheDemonstrationPolicyCarriesTheLogLevelAskedFor) {
    const std::string digest = "0123456789abcdef0123456789abcdef01234567";
    // The line breaks on both sides make sure that the level stands as a header line of its own.
    // Without a level the header is left out, and a level in lower case is refused by an
    // exception.
    EXPECT_NE(VL::TestServer::demoPolicy({digest}, "u", "INFO").find("\r\nLog-Level: INFO\r\n"), std::string::npos);
    EXPECT_EQ(VL::TestServer::demoPolicy({digest}, "u").find("Log-Level"), std::string::npos);
    EXPECT_THROW(VL::TestServer::demoPolicy({digest}, "u", "info"), std::invalid_argument);
}

TEST(DemoServerTest, ProgramRefusesBadOptions) {
    const std::string program = std::string(VL_BINARY_DIR) + "/tools/vlserver/vlserver";
    // Some cases break a single value: a port above 65535, a digest of 4 digits instead of 40, one
    // whose last character is not hex, or a record limit that is not a whole number above zero.
    // Others break a combination: a certificate without its key, a denied digest together with a
    // policy file, or a log level without a denied digest.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--listen"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:70000"},
        {"--listen", "127.0.0.1:0", "--tls-cert", "c.pem"},
        {"--listen", "127.0.0.1:0", "--policy", "/nonexistent/policy"},
        {"--listen", "127.0.0.1:0", "--bogus"},
        {"--listen", "127.0.0.1:0", "--deny-sha1", "0123"},
        {"--listen", "127.0.0.1:0", "--deny-sha1", "0123456789abcdef0123456789abcdef0123456g"},
        {"--listen", "127.0.0.1:0", "--deny-sha1", "0123456789abcdef0123456789abcdef01234567", "--policy",
         "/etc/hostname"},
        {"--listen", "127.0.0.1:0", "--record-max", "0"},
        {"--listen", "127.0.0.1:0", "--record-max", "-3"},
        {"--listen", "127.0.0.1:0", "--record-max", "12x"},
        {"--listen", "127.0.0.1:0", "--deny-sha1", "0123456789abcdef0123456789abcdef01234567", "--log-level", "TRACE"},
        {"--listen", "127.0.0.1:0", "--log-level", "INFO"},
    };
    for (const auto& extra : cases) {
        std::vector<std::string> args = {program};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Drops the error text, since only the exit code is checked here.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = -1;
        // A program that accepted the options would go on serving. It is killed after five
        // seconds, and its status then shows a signal instead of an exit, which fails the check
        // below.
        if (!VL::Test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // The first case has no options, and back() may not be called on an empty vector.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << (extra.empty() ? "" : extra.back());
    }
}
