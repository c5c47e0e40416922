/*
 * Feeds raw response text through a string stream and compares the headers kept, in order. Parsing
 * starts over at each status line within one call, while separate calls on the same object add up.
 */
#include "Keelhold/Transfer/HttpHeaders.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Pairs = std::vector<VL::HttpHeaders::Header>;

Pairs parse(const std::string& text, std::size_t* added = nullptr)
{
    VL::HttpHeaders headers;
    std::istringstream in(text);
    const std::size_t count = headers.parseHeaders(in);
    if (added != nullptr)
        *added = count;
    // The object is new, so the number added must equal its size.
    EXPECT_EQ(count, headers.size());
    return headers.getHeaders();
}

} // namespace

TEST(HttpHeaders, ParsesTheResponseLineByLine)
{
    struct Case {
        const char* what;
        std::string text;
        Pairs expected;
    };
    // In the last two rows a second status line discards the headers of the response before it, as
    // with a redirect or an interim 100.
    const Case cases[] = {
        {"trimmed", "HTTP/1.1 200 OK\r\nETag:   \"abc\" \t\r\nServer: x\r\n\r\n",
         {{"ETag", "\"abc\""}, {"Server", "x"}}},
        {"empty values dropped", "HTTP/1.1 200 OK\r\nA:\r\nB:  \t \r\nC: 1\r\n", {{"C", "1"}}},
        {"name kept as read", "HTTP/1.1 200 OK\r\nx-Name : v\r\n", {{"x-Name ", "v"}}},
        {"colon inside the value", "HTTP/1.1 200 OK\r\nLocation: http://h:8080/a\r\n",
         {{"Location", "http://h:8080/a"}}},
        {"line without a colon", "HTTP/1.1 200 OK\r\nno colon here\r\nA: 1\r\n", {{"A", "1"}}},
        {"bare LF lines", "HTTP/1.1 200 OK\nA: 1\nB: 2", {{"A", "1"}, {"B", "2"}}},
        {"status line only", "HTTP/1.1 204 No Content\r\n\r\n", {}},
        {"empty", "", {}},
        {"last response wins",
         "HTTP/1.1 301 Moved\r\nLocation: /b\r\nX-Cause: old\r\n\r\nHTTP/1.1 200 OK\r\nETag: e\r\n\r\n",
         {{"ETag", "e"}}},
        {"interim response", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nDate: d\r\n\r\n",
         {{"Date", "d"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.text), c.expected) << c.what;
}

TEST(HttpHeaders, LooksNamesUpExactlyAndTheFirstWins)
{
    VL::HttpHeaders headers;
    std::istringstream text("HTTP/1.1 200 OK\r\nETag: first\r\nETag: second\r\nX-Limit: 5\r\n");
    headers.parseHeaders(text);
    EXPECT_EQ(headers.getValue("ETag"), "first");
    // Case matters, and an unknown name gives an empty string.
    EXPECT_EQ(headers.getValue("etag"), "");
    EXPECT_EQ(headers.getValue("ETa"), "");
    EXPECT_EQ(headers.getValue("X-Limit"), "5");

    // A second call appends to what is there.
    std::istringstream more("HTTP/1.1 200 OK\r\nA: 1\r\n");
    // The status line in this second call does not clear the headers of the first; the return
    // value counts only the new one.
    EXPECT_EQ(headers.parseHeaders(more), 1u);
    // Two ETag headers, X-Limit and A: duplicates are stored, though getValue returns the first.
    EXPECT_EQ(headers.size(), 4u);
}
