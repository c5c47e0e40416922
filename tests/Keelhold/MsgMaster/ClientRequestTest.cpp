// A client's request as the request thread reads it: copied once, then parsed.
#include <gtest/gtest.h>

#include <cstring>

#include "Keelhold/MsgMaster/ClientRequest.h"

namespace {

SharedMemItem itemWith(std::uint32_t opcode, std::uint32_t value, const std::wstring& text)
{
    SharedMemItem item;
    std::memset(&item, 0, sizeof item);
    item.opcode = opcode;
    item.value = value;
    item.processId = 77;
    EXPECT_TRUE(putItemText(item, text));
    return item;
}

}  // namespace

TEST(ClientRequest, CopyTakesOpcodeValueAndTextOnceAndIsBoundedForAnUnterminatedText)
{
    SharedMemItem item = itemWith(1003, 4242, L"x");
    ClientRequest request = copyClientRequest(item);
    EXPECT_EQ(request.opcode, 1003u);
    EXPECT_EQ(request.value, 4242u);
    EXPECT_EQ(request.processId, 77u);
    EXPECT_EQ(request.text, L"x");

    // Later changes to the item do not reach the copy.
    item.opcode = 702;
    putItemText(item, L"changed");
    EXPECT_EQ(request.opcode, 1003u);
    EXPECT_EQ(request.text, L"x");

    // A scribbled field without any terminator reads as its first 1023 units.
    std::memset(&item, 0xA5, sizeof item);
    for (auto& unit : item.text) unit = u'a';
    request = copyClientRequest(item);
    EXPECT_EQ(request.opcode, 0xA5A5A5A5u);
    EXPECT_EQ(request.text, std::wstring(1023, L'a'));
}

TEST(ClientRequest, MessageIdAndForwardedMessage)
{
    const struct {
        std::wstring text;
        std::int32_t id;
    } cases[] = {
        {L"8\t1234", 8}, {L"8", 8}, {L"", 0}, {L"abc\t1", 0}, {L"-3\tx", -3}, {L"12345678901234567890123", 0x7fffffff},
    };
    for (const auto& c : cases) EXPECT_EQ(messageIdOf(c.text), c.id) << std::string(c.text.begin(), c.text.end());

    // The key first, the request's text behind it, so its fields follow the key.
    MsgProtocol message = forwardedMessage(L"HOST\\user", L"8\t1234");
    EXPECT_EQ(message.text(), L"HOST\\user\t8\t1234");
    EXPECT_EQ(message.nextToken(), L"HOST\\user");
    EXPECT_EQ(message.nextToken(), L"8");
    EXPECT_EQ(message.nextToken(), L"1234");
    EXPECT_EQ(forwardedMessage(L"K", L"").text(), L"K\t");
}

TEST(ClientRequest, NewProcessRequestTakesTheWholeCommandLineAndDecimalFlags)
{
    const std::wstring longCommand = L"\"/usr/bin/some program with a long path\" --option \"a b\"";
    const struct {
        std::wstring text;
        std::wstring commandLine;
        std::uint32_t flags;
    } cases[] = {
        {longCommand + L"\t16", longCommand, 16},
        {L"/bin/true\t4", L"/bin/true", 4},
        {L"/bin/true\t0x10", L"/bin/true", 0},
        {L"/bin/true", L"/bin/true", 0},
        {L"/bin/true\t", L"/bin/true", 0},
        {L"/bin/true\t99999999999", L"/bin/true", 0xffffffffu},
        {L"/bin/true\t134217732\textra", L"/bin/true", 134217732u},
        {L"\t16", L"", 16},
    };
    for (const auto& c : cases) {
        const NewProcessRequest request = parseNewProcessRequest(c.text);
        EXPECT_EQ(request.commandLine, c.commandLine);
        EXPECT_EQ(request.flags, c.flags);
    }
    EXPECT_NE(parseNewProcessRequest(L"/bin/true\t134217732").flags & kCreateSuspended, 0u);
}
