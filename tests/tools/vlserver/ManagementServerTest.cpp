/*
 * Drives a ManagementServer over real HTTP with a libcurl client and checks both the replies and
 * the log of requests the server kept. The first test needs no server: it checks how a request
 * target is split into machine, user, resource and query values. The other two set up scripts,
 * queues or handlers per user, send requests in a fixed order and then look entries up in the log.
 * That order matters, since a queued answer is used up by the request that gets it and log entries
 * are found by position.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "CurlClient.h"
#include "vlserver/ManagementServer.h"

using namespace VL::TestServer;
using VL::Test::CurlClient;
using VL::Test::CurlReply;
using namespace std::chrono_literals;

namespace {

const std::string kUser = "/m-1/u-1";

// One request of `method` ("GET", "HEAD", "PUT", "POST") with a small body for PUT and POST.
CurlReply call(CurlClient& client, const std::string& method, const std::string& url,
               const std::vector<std::string>& headers = {}) {
    // A plain perform is a GET. POSTFIELDS turns it into a POST, and CUSTOMREQUEST then swaps only
    // the verb, so a PUT carries the same body. HEAD needs NOBODY, because curl would otherwise
    // wait for the body that Content-Length announces. POSTFIELDS keeps just the pointer, so the
    // data must outlive the transfer, as a string literal does.
    return client.perform(url, headers, [&](CURL* c) {
        if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        if (method == "PUT" || method == "POST") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "body");
            if (method == "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
        }
    });
}

bool hasHeader(const CurlReply& reply, const std::string& line) {
    // The added line end pins the end of the value: a search for ERR-400-40 does not match a line
    // ending in ERR-400-401. The search is case-sensitive.
    return reply.headers.find(line + "\r\n") != std::string::npos;
}

TEST(ManagementServerTest, TargetsNameMachineUserAndResource) {
    // The query is no part of the resource, and everything after the user is one resource, so
    // inventory/virtual keeps its slash. A path too short to hold machine and user, such as /u,
    // leaves all three fields empty rather than filling some of them.
    const struct {
        std::string target;
        TargetUser expected;
    } cases[] = {
        {"/vlserver/level-0/mime-api/m/u", {"m", "u", ""}},
        {"/vlserver/level-0/mime-api/m/u?active=false", {"m", "u", ""}},
        {"/api/m/u/client?active=false", {"m", "u", "client"}},
        {"/api/m/u/reports", {"m", "u", "reports"}},
        {"/api/m/u/inventory/virtual?noUnrelatedRules=true&active=false", {"m", "u", "inventory/virtual"}},
        {"/u", {"", "", ""}},
        {"/", {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const TargetUser found = targetUser(c.target);
        EXPECT_EQ(c.expected.machine, found.machine);
        EXPECT_EQ(c.expected.user, found.user);
        EXPECT_EQ(c.expected.resource, found.resource);
    }
    // Values are decoded as form data: %41 becomes A and + becomes a space, so x is "A b". A key
    // without = stays in the map with an empty value, and the fragment after # is not part of the
    // last key.
    const auto query = targetQuery("/a/b?noUnrelatedRules=true&active=false&x=%41+b&flag#frag");
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"noUnrelatedRules", "true"}, {"active", "false"}, {"x", "A b"}, {"flag", ""}}),
              query);
    EXPECT_TRUE(targetQuery("/a/b").empty());
}

TEST(ManagementServerTest, RoutesAnswerByTheUsersScript) {
    ManagementServer server;
    UserScript script;
    script.policy = "the policy";
    script.eTag = "\"e-1\"";
    script.lastModified = "Thu, 01 Jan 2026 00:00:00 GMT";
    script.extraHeaders = {{"X-Recovery-Action", "Resend-Full-Inventory"}};
    server.setDefaultScript(script);
    const std::string user = server.apiBase() + "m-1/u-1";
    const struct {
        const char* name;
        std::string method, url;
        std::vector<std::string> headers;
        long status;
        std::string body;
    } cases[] = {
        {"ping", "HEAD", user, {}, 200, ""},
        {"registration", "PUT", user + "/client?active=false", {}, 201, ""},
        {"policy poll", "GET", user + "?active=false", {}, 200, "the policy"},
        {"unchanged by ETag", "GET", user, {"If-None-Match: \"e-1\""}, 304, ""},
        {"unchanged by date", "GET", user, {"If-Modified-Since: " + script.lastModified}, 304, ""},
        {"other ETag", "GET", user, {"If-None-Match: \"e-0\""}, 200, "the policy"},
        {"client information, unchanged", "POST", user, {"X-No-Content-If-Match: \"e-1\""}, 204, ""},
        {"client information, changed", "POST", user, {"X-No-Content-If-Match: \"e-0\""}, 200, "the policy"},
        {"reports", "POST", user + "/reports", {}, 204, ""},
        {"no one-file answer", "POST", user + "/inventory/virtual?noUnrelatedRules=true", {}, 404, ""},
        {"unknown route", "PUT", user, {}, 404, ""},
    };
    CurlClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CurlReply reply = call(client, c.method, c.url, c.headers);
        ASSERT_EQ(CURLE_OK, reply.code);
        EXPECT_EQ(c.status, reply.status);
        EXPECT_EQ(c.body, reply.body);
        EXPECT_TRUE(hasHeader(reply, "X-VELMX-Server-UUID: server-uuid"));
        EXPECT_TRUE(hasHeader(reply, "X-Recovery-Action: Resend-Full-Inventory"));
        // The ETag comes only with a 200 that delivers the policy; the HEAD ping is also a 200 but
        // has none.
        EXPECT_EQ(c.status == 200 && c.method != "HEAD", hasHeader(reply, "ETag: \"e-1\""));
        // Only the user's own "unknown" answer would make the agent forget the user.
        EXPECT_FALSE(hasHeader(reply, "X-Cause-Error-Code: ERR-400-404"));
    }
    // The log is in order of arrival, so seen[i] belongs to cases[i]: 1 is the registration, 3 the
    // poll answered 304 by ETag. The size check must end the test on a mismatch, or the indexing
    // could run past the end.
    const auto seen = server.requestsOf("u-1");
    ASSERT_EQ(std::size(cases), seen.size());
    EXPECT_EQ("m-1", seen[1].machine);
    EXPECT_EQ("client", seen[1].resource);
    EXPECT_EQ("false", seen[1].query.at("active"));
    EXPECT_EQ("body", seen[1].request.body);
    EXPECT_EQ(304, seen[3].status);

    // Without a policy nothing has changed.
    server.editScript("u-2", [](UserScript& s) { s.policy.reset(); });
    // No condition header is sent here: the missing policy alone makes the GET a 304 and the POST
    // a 204.
    EXPECT_EQ(304, call(client, "GET", server.apiBase() + "m-1/u-2").status);
    EXPECT_EQ(204, call(client, "POST", server.apiBase() + "m-1/u-2").status);
}

TEST(ManagementServerTest, QueuesHandlersScriptsAndMovesArePerUser) {
    ManagementServer server;
    const std::string ann = server.apiBase() + "m/ann";
    const std::string bob = server.apiBase() + "m/bob";
    server.editScript("ann", [](UserScript& s) {
        s.registrationStatus = 403;
        s.registrationCause = "ERR-400-401";
        s.pingStatus = 406;
    });
    server.enqueue("bob", ManagementServer::failure(500, "ERR-500-1", "database down"));
    server.enqueue("", Answer{.status = 202});
    CurlClient client;

    // Bob's queue first, then the queue of everyone, then his script.
    const CurlReply failed = call(client, "GET", bob);
    EXPECT_EQ(500, failed.status);
    EXPECT_TRUE(hasHeader(failed, "X-Cause-Error-Code: ERR-500-1"));
    EXPECT_TRUE(hasHeader(failed, "X-Cause-Message: database down"));
    EXPECT_EQ(202, call(client, "GET", bob).status);
    EXPECT_EQ(201, call(client, "PUT", bob + "/client").status);

    // Ann asks only now, when the 202 queued for everyone has already gone to Bob; otherwise she
    // would get it in place of her script.
    const CurlReply refused = call(client, "PUT", ann + "/client");
    EXPECT_EQ(403, refused.status);
    EXPECT_TRUE(hasHeader(refused, "X-Cause-Error-Code: ERR-400-401"));
    EXPECT_EQ(406, call(client, "HEAD", ann).status);

    // A moved user is sent on from the primary listener and served on the second one.
    server.editScript("ann", [&](UserScript& s) { s.movedTo = server.secondApiBase(); });
    const CurlReply moved = call(client, "GET", ann);
    EXPECT_EQ(301, moved.status);
    EXPECT_TRUE(hasHeader(moved, "X-Server-Endpoint-URI: " + server.secondApiBase()));
    // On the second listener the move no longer applies, so Ann's script answers with its 403
    // instead of another 301.
    EXPECT_EQ(403, call(client, "PUT", server.secondApiBase() + "m/ann/client").status);
    EXPECT_EQ(304, call(client, "GET", bob).status);  // bob is not moved; no policy

    // A handler decides for its user; a dropped answer gives the client nothing.
    server.setHandler("bob", [](const ServerRequest& r) {
        return r.request.method == "HEAD" ? Answer{.status = 299} : Answer{.drop = true};
    });
    EXPECT_EQ(299, call(client, "HEAD", bob).status);
    // The connection closes without a byte of reply, which curl reports as GOT_NOTHING. The log
    // still has the request, with status 0.
    EXPECT_EQ(CURLE_GOT_NOTHING, call(client, "GET", bob).code);

    const auto all = server.requests();
    ASSERT_TRUE(server.waitForRequests(all.size(), 1s));
    EXPECT_EQ(1, server.requestsOf("ann").back().listener);
    EXPECT_EQ(0, server.requestsOf("bob").back().status);
    server.clearRequests();
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
