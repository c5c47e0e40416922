// Request bytes from a pipe client, through the decoding, the Core's filter and handler and
// the reply choice. Nothing may crash; the text never holds a zero character nor more
// characters than half the bytes; the reply and the stop flag follow from the text alone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Keelhold/CommandPipe/PipeMessages.h"
#include "Keelhold/Core/CorePipeCommands.h"

namespace CommandPipe = VL::CommandPipe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::wstring stopText = VL::Core::kDefaultStopText;
    std::atomic<bool> stopByCommand{false};
    const VL::Core::PipeCommands commands = VL::Core::makePipeCommands(stopByCommand, stopText);

    const std::wstring text = CommandPipe::requestText(data, size);
    if (text.find(L'\0') != std::wstring::npos || text.size() > size / 2) __builtin_trap();
    // Written back with its zero, the text reads the same.
    const auto again = CommandPipe::requestBytes(text);
    if (CommandPipe::requestText(again.data(), again.size()) != text) __builtin_trap();

    bool shutdown = false;
    const std::wstring reply = CommandPipe::answerRequest(data, size, false, commands.filter, commands.handler, shutdown);
    const bool oversize = size > CommandPipe::kMaxRequestBytes;
    const bool isStop = text.find(stopText) != std::wstring::npos;
    const bool taken = text.find(L"corvane:") != std::wstring::npos || isStop;
    const bool isShutdown = text == CommandPipe::kShutdownRequest;
    const wchar_t* expected = oversize ? L"0" : isShutdown ? L"2" : taken ? L"1" : L"0";
    if (reply != expected) __builtin_trap();
    if (shutdown != (!oversize && isShutdown)) __builtin_trap();
    if (stopByCommand.load() != (!oversize && isStop)) __builtin_trap();

    const auto replyData = CommandPipe::replyBytes(reply);
    const int number = CommandPipe::replyNumber(replyData.data(), replyData.size());
    if (number != reply[0] - L'0') __builtin_trap();
    (void)CommandPipe::replyNumber(data, size);
    return 0;
}
