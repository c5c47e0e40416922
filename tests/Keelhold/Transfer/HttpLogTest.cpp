#include "Keelhold/Transfer/HttpLog.h"

#include "VlAgentCommon/Logger/Logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Captures the debugger output, where every log line goes while the debug switch is on.
class HttpLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Logger::instance().resetForTests();
        setDebugOutputSink([this](const std::wstring& text) {
            std::lock_guard<std::mutex> lock(_mutex);
            _lines.push_back(text);
        });
        setDebugSwitch(true);
    }
    void TearDown() override
    {
        setDebugSwitch(false);
        setDebugOutputSink({});
        Logger::instance().resetForTests();
    }
    std::vector<std::wstring> lines()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }

private:
    std::mutex _mutex;
    std::vector<std::wstring> _lines;
};

const std::string kUnexpected = "Unexpected response code.";

} // namespace

TEST_F(HttpLogTest, DescribesEachCodeForReadingAndWriting)
{
    struct Case {
        long code;
        bool receive;
        const char* status;
        const char* explanationStart; // nullptr: "Unexpected response code."
    };
    const Case cases[] = {
        {200, true, "200 OK", "Is returned if the response contains a valid downstream"},
        {200, false, "200 OK", "Is returned if the response contains a valid downstream"},
        {201, true, "201", nullptr},
        {201, false, "201 Created", "Is returned only for PUT"},
        {204, true, "204", nullptr},
        {204, false, "204 No Content", "Is returned when there was no state change."},
        {301, true, "301 Moved Permanently", "Is returned if the agent tries"},
        {308, false, "301 Moved Permanently", "Is returned if the agent tries"},
        {302, false, "302 Temporary Redirect", "Is returned if the agent tries"},
        {307, true, "302 Temporary Redirect", "Is returned if the agent tries"},
        {304, true, "304 Not Modified", "Is returned when no modifications exist"},
        {304, false, "304", nullptr},
        {400, true, "400", nullptr},
        {400, false, "400 Bad Request", "Is returned if the requester sends invalid"},
        {403, false, "403 Forbidden", "Is returned if the requester (identified by m-id and u-id) is already"},
        {404, true, "404 Not Found", "Is returned if the requester (identified by m-id and u-id) is not known"},
        {405, false, "405 Method Not Allowed", "Is returned if PUT is used"},
        {405, true, "405", nullptr},
        {406, true, "406 Not Accepted", "Is returned if the requester is known"},
        {500, false, "500 Server Error", "Is returned when the server cannot handle"},
        {503, true, "503 Unavailable", "Is returned if the hard limit of concurrent requests is exceeded or"},
        {503, false, "503 Unavailable", "Is returned if the hard limit of concurrent requests is exceeded. Soft"},
        {504, true, "504 Gateway Timeout", "Is not returned by VLSERVER but"},
        {504, false, "504 Gateway Timeout", "Is not returned by VLSERVER itself"},
        {507, false, "507 Insuf.Storage", "Is returned if the remaining storage capacity within the \"resource\""},
        {507, true, "507", nullptr},
        {418, false, "418", nullptr},
        {-1, true, "-1", nullptr},
    };
    for (const Case& c : cases) {
        const auto description = VL::Transfer::HttpLog::describeResponseCode(c.code, c.receive);
        EXPECT_EQ(description.status, c.status) << c.code << " " << c.receive;
        if (c.explanationStart == nullptr)
            EXPECT_EQ(description.explanation, kUnexpected) << c.code << " " << c.receive;
        else
            EXPECT_EQ(description.explanation.rfind(c.explanationStart, 0), 0u) << c.code << " " << c.receive;
    }
}

TEST_F(HttpLogTest, LogsOneStatusLineAndTheCauseHeaders)
{
    VL::Transfer::HttpLog::logResponseCode(304, false);
    std::istringstream text("HTTP/1.1 400 Bad\r\nX-Cause: broken body\r\nX-Limit:   \r\nX-Cause-Message: m\r\n");
    VL::HttpHeaders headers;
    headers.parseHeaders(text);
    VL::Transfer::HttpLog::logErrorCause(headers);
    VL::HttpHeaders none;
    VL::Transfer::HttpLog::logErrorCause(none);

    const std::vector<std::wstring> logged = lines();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_NE(logged[0].find(L"[HTTP      ] - Server"), std::wstring::npos) << logged[0];
    EXPECT_NE(logged[0].find(L"- Server Response: 304. Unexpected response code."), std::wstring::npos) << logged[0];
    EXPECT_NE(logged[1].find(L"[WARN ]"), std::wstring::npos) << logged[1];
    EXPECT_NE(logged[1].find(L"Info from the server about the error> X-Cause-Message: m"), std::wstring::npos);
    EXPECT_NE(logged[2].find(L"Info from the server about the error> X-Cause: broken body"), std::wstring::npos);
}

TEST_F(HttpLogTest, DisplaysEveryHeaderAtDebugLevel)
{
    std::istringstream text("HTTP/1.1 200 OK\r\nETag: e\r\nServer: s\r\n");
    VL::HttpHeaders headers;
    headers.parseHeaders(text);
    headers.displayAllHeaders();
    const std::vector<std::wstring> logged = lines();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_NE(logged[0].find(L"[DEBUG]["), std::wstring::npos) << logged[0];
    EXPECT_NE(logged[0].find(L"] - Header Information  ["), std::wstring::npos) << logged[0];
    EXPECT_NE(logged[1].find(L"]   > ETag: e  ["), std::wstring::npos) << logged[1];
    EXPECT_NE(logged[2].find(L"]   > Server: s  ["), std::wstring::npos) << logged[2];
}
