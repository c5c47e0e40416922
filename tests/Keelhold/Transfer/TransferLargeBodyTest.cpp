// Upload bodies larger than the part a request body keeps in memory: they are compressed as
// they are written and kept in an unnamed file, and go over the wire exactly as a small one.
#include "TransferFixture.h"

#include "Platform/Text/Utf.h"
#include "support/SmallDisk.h"

#include <cstdint>
#include <filesystem>

namespace {

using namespace VL::Test;
namespace T = VL::Transfer;

class TransferLargeBodyTest : public TransferFixture {
protected:
    TempDir dir;
};

// About 6 MiB of text that gzip only halves, so its compressed form passes the memory part.
const std::string& largeBody()
{
    static const std::string body = [] {
        std::string text;
        std::uint64_t x = 88172645463325252ull;
        char hex[17];
        for (int i = 0; text.size() < (6u << 20); ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
            text += "entry " + std::to_string(i) + " " + hex + "\r\n";
        }
        return text;
    }();
    return body;
}

// Written the way the writers do: single characters, small pieces and whole megabytes.
void writeInPieces(T::RequestBody& body, const std::string& bytes)
{
    const std::size_t sizes[] = {1, 7, 300, 70000, 3u << 20};
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t n = std::min(sizes[i % std::size(sizes)], bytes.size() - at);
        if (n == 1) {
            body.put(bytes[at]);
        } else {
            body.write(bytes.data() + at, static_cast<std::streamsize>(n));
        }
        at += n;
    }
}

// The body reaches the server whole on every hop: after a redirect, and after a reused
// connection that died, which libcurl answers by sending the request again from the start.
TEST_F(TransferLargeBodyTest, ALargeBodyArrivesWholeOnEveryHop)
{
    Srv::ScriptedServer server;
    const std::string next = server.baseUrl() + "/next";
    Srv::Answer dropped;
    dropped.drop = true;
    struct Case {
        const char* name;
        std::int32_t method;
        std::vector<Srv::Answer> answers;
        std::size_t requests;
    };
    const Case cases[] = {
        {"post, one hop", T::MethodPost, {answer(200, "taken")}, 1},
        {"post redirected", T::MethodPost, {answer(307, "moved", {{"Location", next}}), answer(200, "taken")}, 2},
        {"put redirected, then a dead connection",
         T::MethodPut,
         {answer(302, "moved", {{"Location", next}}), dropped, answer(200, "taken")},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requests().size();
        for (const Srv::Answer& a : c.answers) server.enqueue(a);
        TransferRequest r = request(server.baseUrl() + "/first", c.method);
        r.redirectLimit = 1;
        r.requestBody.setSpoolFolder(dir.path());
        writeInPieces(r.requestBody, largeBody());
        ASSERT_TRUE(r.requestBody.good());
        EXPECT_EQ(exchange(r), 200);
        EXPECT_EQ(r.responseBody.str(), "taken");
        const auto all = server.requests();
        ASSERT_EQ(all.size() - before, c.requests);
        for (std::size_t i = before; i < all.size(); ++i) {
            EXPECT_TRUE(all[i].chunked);
            EXPECT_EQ(all[i].header("Content-Encoding"), "gzip");
            EXPECT_TRUE(all[i].body == largeBody()) << "request " << i - before << " got " << all[i].body.size();
            // More than the memory part, and the same compressed bytes each time.
            EXPECT_GT(all[i].rawBody.size(), std::size_t{1} << 20);
            EXPECT_TRUE(all[i].rawBody == all[before].rawBody);
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// Where the body's file cannot be kept the exchange fails before anything is sent: a body
// with a hole is never reported as sent. The same body on a disk with room goes out whole.
TEST_F(TransferLargeBodyTest, ABodyThatCannotBeKeptIsNotSent)
{
    Srv::ScriptedServer server;
    struct Case {
        const char* name;
        std::size_t diskBytes;  // 0: no disk, the folder does not exist
        int code;
        const wchar_t* why;
    };
    const Case cases[] = {
        {"full disk", 256 * 1024, -1, L"No space left on device"},
        {"folder gone", 0, -1, L"No such file or directory"},
        {"room enough", 16u << 20, 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir / c.name;
        const std::size_t before = server.requests().size();
        if (c.code == 200) server.enqueue(answer(200));
        const auto attempt = [&] {
            TransferRequest r = request(server.baseUrl() + "/upload", T::MethodPost);
            r.requestBody.setSpoolFolder(folder);
            writeInPieces(r.requestBody, largeBody());
            // The writer learns of it at once: the stream refused the bytes.
            EXPECT_EQ(r.requestBody.good(), c.code == 200);
            EXPECT_EQ(exchange(r), c.code);
        };
        if (c.diskBytes == 0) {
            attempt();
        } else {
            const std::string refused = SmallDisk::run(folder, c.diskBytes, attempt);
            if (!refused.empty()) GTEST_SKIP() << "no small disk of our own: " << refused;
        }
        const auto all = server.requests();
        ASSERT_EQ(all.size() - before, c.code == 200 ? 1u : 0u);
        if (c.code == 200) {
            EXPECT_TRUE(all.back().body == largeBody());
            continue;
        }
        const auto spill = log.find(L"- The request body could not be kept in a file in \"" +
                                        VL::Platform::Text::fromUtf8(folder.string()) + L"\"",
                                    L"ERROR");
        ASSERT_EQ(spill.size(), 1u);
        EXPECT_NE(spill[0].find(c.why), std::wstring::npos) << spill[0];
        EXPECT_TRUE(log.has(L"- The request body could not be written whole, so it is not sent.", L"ERROR"));
        log.clear();
    }
}

}  // namespace
