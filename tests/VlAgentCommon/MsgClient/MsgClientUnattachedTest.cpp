/*
 * Runs MsgClient inside the test process with no block to attach to, first through initialize with
 * unusable path files and then through run, confirmProcStarted and sendMessageBack without any
 * initialize. The return values tell only part of the outcome, so the tests also look for the log
 * lines that LogLines collects.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "Platform/Text/Utf.h"
#include "VlAgentCommon/MsgClient/MsgClient.h"
#include "VlAgentCommon/SharedMem/SharedMemBlock.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(MsgClientUnattached, AttachFailuresAreLoggedAndLeaveNothingRunning) {
    VL::Test::TempDir dir;
    struct Case {
        const char* name;
        const char* bytes;   // nullptr: no file
        // Given explicitly because the bytes contain zeros, at which a string length would stop.
        std::size_t size;
        const wchar_t* logged;
    };
    // The contents are UTF-16LE, two bytes per character. An octal escape takes at most three
    // digits, so "1\0002" is '1', a zero byte and '2'. The last row holds 12 digits in 24 bytes,
    // and only the first ten appear in the log.
    const Case cases[] = {
        {"missing file", nullptr, 0, L"Create temp file FAIL!! Errorcode = "},
        {"empty file", "", 0, L"ReadFile() failed. Error code : 0, buffer length = 0"},
        {"not a number", "a\0b\0c\0", 6, L"MsgClient::GetSharedMemBlock failed -- handle content was : abc (Errorcode: "},
        {"more than ten digits", "1\0002\0003\0004\0005\0006\0007\0008\0009\0000\0001\0002\0", 24,
         L"MsgClient::GetSharedMemBlock failed -- handle content was : 1234567890 (Errorcode: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "TmpVlMsg.tmp";
        // All rows share one path and a refused file stays, so the previous row's file must go
        // first.
        std::filesystem::remove(path);
        if (c.bytes != nullptr) std::ofstream(path, std::ios::binary).write(c.bytes, static_cast<std::streamsize>(c.size));
        VL::Test::LogLines log;
        MsgClient client;
        EXPECT_FALSE(client.initialize(VL::Platform::Text::fromUtf8(path.string())));
        EXPECT_TRUE(log.has(c.logged, L"ERROR")) << VL::Platform::Text::toUtf8(c.logged);
        EXPECT_EQ(client.attachment(), nullptr);
        EXPECT_EQ(std::filesystem::exists(path), c.bytes != nullptr) << "a refused path file stays";
    }
}

TEST(MsgClientUnattached, RunAndConfirmKeepTheirDelaysAndFailWithoutABlock) {
    VL::Test::LogLines log;
    MsgClient client;
    client.setDelays(300, 300);
    auto begin = Clock::now();
    EXPECT_TRUE(client.run());
    // Only a lower bound, so a slow machine can't fail the test.
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(300));
    // run() has already returned true, so the failure shows only in the log and is waited for.
    EXPECT_TRUE(log.waitFor(L"Run MsgClient failed -- SharedMemBlock is NULL"));
    EXPECT_FALSE(client.isRunning());

    // Restarted so that the second delay is measured without the first.
    begin = Clock::now();
    EXPECT_FALSE(client.confirmProcStarted());
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(300));
    EXPECT_TRUE(log.has(L"MsgClient MSG_ACT_PROC_STARTED has Error. Error Message SharedMemBlockSendMsg pointer is NULL.",
                        L"ERROR"));
    MsgProtocol message;
    message.appendUInt(MSG_USER_UPDATE_REQUEST);
    EXPECT_FALSE(client.sendMessageBack(message));
    client.shutdown();
    EXPECT_TRUE(log.has(L"MsgClient EXIT"));
}

}  // namespace
