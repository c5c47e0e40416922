/*
 * Pins the bytes exchanged with the driver: control codes, the session record, replies and the
 * answers for unhashed files. Written records are compared with literal offsets and numbers before
 * they are read back, so a mistake made alike in toBytes and fromBytes still shows. Damaged or
 * short input is then given to the readers to see what they refuse. The request-type rules are
 * checked as a plain table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Keelhold/DriverAdapter/DriverReply.h"
#include "Keelhold/DriverAdapter/DriverSession.h"
#include "Keelhold/DriverAdapter/UnhashedAnswers.h"

namespace P = VL::DriverAdapter;

namespace {

// Goes from the highest byte down, shifting as it goes, so the result does not depend on the host:
// bytes 34 12 give 0x1234. More than 8 bytes would push the upper ones out.
std::uint64_t le(const std::uint8_t* at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

}  // namespace

TEST(DriverProtocol, ControlCodesAreBufferedAnyAccessOnDeviceType22) {
    struct Case {
        std::uint32_t code;
        std::uint32_t expected;
        std::uint32_t function;
    };
    // A Windows control code packs device type from bit 16, access in bits 14-15, function in bits
    // 2-13 and method in bits 0-1. For 0x801 that is 0x22 << 16 plus 0x801 << 2, so 0x222004.
    const Case cases[] = {
        {P::IOCTL_GET_EVENTS, 0x222000, 0x800},           {P::IOCTL_REPLY, 0x222004, 0x801},
        {P::IOCTL_OPEN_SESSION, 0x222008, 0x802},         {P::IOCTL_END_SESSION, 0x22200C, 0x803},
        {P::IOCTL_PROTECT_PROCESS, 0x222018, 0x806},      {P::IOCTL_DISABLE_PROTECTION, 0x222024, 0x809},
        {P::IOCTL_ALLOW_STOP, 0x22202C, 0x80B},           {P::IOCTL_REPORT_OPEN_FILES_ALL, 0x222034, 0x80D},
        {P::IOCTL_REPORT_OPEN_FILES_OFF, 0x222038, 0x80E}, {P::IOCTL_REPORT_OPEN_FILES_PID, 0x22203C, 0x80F},
        {P::IOCTL_FORGET_VERDICTS, 0x222040, 0x810},      {P::IOCTL_UNHASHED_ANSWERS, 0x222044, 0x811},
    };
    for (const Case& c : cases) {
        // The whole code is compared as well, which also covers the access bits that the three
        // checks below leave out.
        EXPECT_EQ(c.code, c.expected) << std::hex << c.expected;
        EXPECT_EQ((c.code >> 2) & 0xFFF, c.function);
        EXPECT_EQ(c.code & 3u, 0u);
        EXPECT_EQ(c.code >> 16, 0x22u);
    }
    EXPECT_STREQ(P::DRIVER_DEVICE_NAME, L"\\\\.\\VlDriver");
}

TEST(DriverProtocol, SessionRecordIsWrittenAtItsOffsets) {
    const P::DriverSession session = P::DriverSession::standard(0x1122334455667788ull);
    const P::DriverSession::Bytes bytes = session.toBytes();
    // 40 bytes of fixed fields plus 8192 path units of two bytes each: 40 + 16384.
    ASSERT_EQ(bytes.size(), 16424u);
    EXPECT_EQ(le(&bytes[0], 8), 0x1122334455667788ull);
    EXPECT_EQ(bytes[0], 0x88);  // little-endian, lowest byte first
    EXPECT_EQ(le(&bytes[8], 4), 30u);
    EXPECT_EQ(le(&bytes[12], 4), 10000u);
    EXPECT_EQ(le(&bytes[16], 2), 1u);
    EXPECT_EQ(le(&bytes[18], 2), 0u);
    EXPECT_EQ(le(&bytes[20], 4), 10u);
    for (std::size_t i = 24; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << i;
    // Eleven characters, so the text fills bytes 40-61 and the zeros checked from byte 62 on
    // include its terminator.
    const char16_t expected[] = u"\\??\\c:\\temp";
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(le(&bytes[40 + 2 * i], 2), static_cast<std::uint64_t>(expected[i])) << i;
    }
    // Stops at the first wrong byte, as going on could report thousands of them.
    for (std::size_t i = 40 + 22; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;

    P::DriverSession back;
    ASSERT_TRUE(P::DriverSession::fromBytes(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.eventHandle, session.eventHandle);
    EXPECT_EQ(back.settingC, 1);
    EXPECT_EQ(back.path, L"\\??\\c:\\temp");
    // A record even one byte short is refused, although the missing byte is only padding of the
    // path.
    EXPECT_FALSE(P::DriverSession::fromBytes(bytes.data(), bytes.size() - 1, back));
}

TEST(DriverProtocol, SessionPathIsCutToLeaveItsTerminator) {
    P::DriverSession session;
    // Longer than the 8192 units of the field. Units 0-8190 keep text and unit 8191 stays zero, so
    // a reader always finds an end.
    session.path = std::wstring(9000, L'x');
    const auto bytes = session.toBytes();
    EXPECT_EQ(bytes[40 + 8190 * 2], 'x');
    EXPECT_EQ(le(&bytes[40 + 8191 * 2], 2), 0u);
}

TEST(DriverProtocol, ReplyEchoesBothIdsExactlyWithZeroedReserve) {
    struct Case {
        std::uint64_t pid;
        std::uint64_t echo;
        bool block;
        bool anyOpener;
        std::uint8_t anyOpenerByte;  // what goes out in byte 17
    };
    // The any-opener byte goes only with an allow: a block never lets the kernel cache.
    const Case cases[] = {{0x0102030405060708ull, 0, true, false, 0},
                          {4242, 0xFFFFFFFFFFFFFFFFull, false, false, 0},
                          {0, 0x8000000000000001ull, true, true, 0},
                          {7, 8, false, true, 1}};
    for (const Case& c : cases) {
        P::DriverReply reply{c.pid, c.echo, c.block, c.anyOpener};
        const auto bytes = reply.toBytes();
        ASSERT_EQ(bytes.size(), 24u);
        EXPECT_EQ(le(&bytes[0], 8), c.pid);
        // The echo values include ones with the top bit set, so cutting to 32 bits or going
        // through a signed type would show.
        EXPECT_EQ(le(&bytes[8], 8), c.echo);
        EXPECT_EQ(bytes[16], c.block ? 1 : 0);
        EXPECT_EQ(bytes[17], c.anyOpenerByte);
        for (std::size_t i = 18; i < 24; ++i) EXPECT_EQ(bytes[i], 0);
        P::DriverReply back;
        ASSERT_TRUE(P::DriverReply::fromBytes(bytes.data(), bytes.size(), back));
        EXPECT_EQ(back.processId, c.pid);
        EXPECT_EQ(back.parentProcessId, c.echo);
        EXPECT_EQ(back.block, c.block);
        // Compared with the byte sent, not with the flag given: in the third case both block and
        // anyOpener are set, and the flag is lost on the way out.
        EXPECT_EQ(back.anyOpener, c.anyOpenerByte == 1);
    }
    // A reply of a service that does not know the byte, or fills it otherwise, caches nothing.
    for (const std::uint8_t odd : {0x02, 0xFF}) {
        auto bytes = P::DriverReply{1, 2, false}.toBytes();
        // Only exactly 1 means any opener; treating every non-zero byte as true would fail here.
        bytes[17] = odd;
        P::DriverReply back;
        ASSERT_TRUE(P::DriverReply::fromBytes(bytes.data(), bytes.size(), back));
        EXPECT_FALSE(back.anyOpener);
    }
    const auto pid = P::processIdInput(0xDEADBEEF);
    EXPECT_EQ(le(pid.data(), 8), 0xDEADBEEFull);  // zero-extended, not sign-extended
}

TEST(DriverProtocol, FetchAgainDependsOnTheLastEntrysType) {
    struct Case {
        std::uint32_t type;
        bool again;
        bool known;
    };
    // Parity is not the rule: 128 is even and ends the fetching, while 129 is odd and does not.
    // Every unknown type in the table asks for another fetch.
    const Case cases[] = {
        {1, false, true},    {2, true, true},      {3, false, true},    {4, true, true},
        {5, false, true},    {8, true, true},      {9, false, true},    {16, true, true},
        {17, false, true},   {32, true, true},     {33, false, true},   {64, true, true},
        {65, false, true},   {128, false, true},   {129, true, false},  {256, true, true},
        {257, true, false},  {512, true, true},    {513, false, true},  {0, true, false},
        {6, true, false},    {1024, true, false},  {0xFFFFFFFF, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(P::fetchesAgainAfter(c.type), c.again) << c.type;
        EXPECT_EQ(P::isKnownRequestType(c.type), c.known) << c.type;
    }
}

TEST(DriverProtocol, UnhashedAnswersAreWrittenByteForByteAndOnlyWellFormedOnesAreRead) {
    P::UnhashedAnswers answers;
    answers.refuseByDefault = true;
    // The larger uid is listed first, yet the bytes below start with 1000: the output is ordered
    // by uid, which the reader insists on.
    answers.users = {{0x01020304, false}, {1000, true}};
    const std::vector<std::uint8_t> bytes = answers.toBytes();
    // An 8-byte header and 8 bytes per user, 24 in all. 1000 is 0x3E8, hence E8 03 00 00.
    const std::vector<std::uint8_t> expected = {1, 0, 0, 0, 2, 0, 0, 0,           // flags, count
                                                0xE8, 3, 0, 0, 1, 0, 0, 0,        // uid 1000 refuses
                                                4, 3, 2, 1, 0, 0, 0, 0};          // then the larger uid
    EXPECT_EQ(bytes, expected);
    P::UnhashedAnswers back;
    ASSERT_TRUE(P::UnhashedAnswers::fromBytes(bytes.data(), bytes.size(), back));
    EXPECT_TRUE(back.refuseByDefault);
    EXPECT_EQ(back.users, answers.users);
    EXPECT_TRUE(back.refuses(1000));
    EXPECT_FALSE(back.refuses(0x01020304));
    EXPECT_TRUE(back.refuses(7)) << "a user not named gets the default";

    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto copy = expected;
        copy[at] = value;
        return copy;
    };
    const std::vector<std::uint8_t> bad[] = {
        {},                                                          // no header
        std::vector<std::uint8_t>(expected.begin(), expected.end() - 1),  // short of its count
        changed(0, 3),                                               // an unknown flag
        changed(12, 2),                                              // neither 0 nor 1
        {0, 0, 0, 0, 2, 0, 0, 0, 0xE8, 3, 0, 0, 1, 0, 0, 0, 0xE7, 3, 0, 0, 1, 0, 0, 0},  // uids not ascending
    };
    for (const auto& input : bad) {
        P::UnhashedAnswers none;
        // The inputs derived from `expected` have the refuse bit set, so a reader that stored
        // fields before it had checked everything would turn this to true.
        none.refuseByDefault = false;
        EXPECT_FALSE(P::UnhashedAnswers::fromBytes(input.data(), input.size(), none)) << input.size();
        EXPECT_FALSE(none.refuseByDefault) << "left as it was";
    }
    // No users still gives a full header of flags and count, both zero, whereas input of no bytes
    // at all is refused.
    P::UnhashedAnswers empty;
    EXPECT_EQ(empty.toBytes(), std::vector<std::uint8_t>(8, 0));
}
