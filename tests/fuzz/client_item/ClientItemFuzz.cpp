// Bytes a client wrote into its item (anything: the client owns those pages). The copy must
// stay within the item and below 1024 units, and each request's parse must keep its promises.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Keelhold/MsgMaster/ClientRequest.h"
#include "Platform/Text/Utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SharedMemItem item;
    std::memset(&item, 0, sizeof item);
    std::memcpy(&item, data, size < sizeof item ? size : sizeof item);

    const ClientRequest request = copyClientRequest(item);
    if (request.opcode != item.opcode || request.value != item.value) __builtin_trap();
    if (VL::Platform::Text::toUtf16(request.text).size() > 1023) __builtin_trap();
    if (request.text.find(L'\0') != std::wstring::npos) __builtin_trap();

    // 702: the key, then the text as it came.
    const MsgProtocol forwarded = forwardedMessage(L"HOST\\user", request.text);
    if (forwarded.text() != L"HOST\\user\t" + request.text) __builtin_trap();
    (void)messageIdOf(request.text);

    // 1002: the command line is the text up to its first TAB.
    const NewProcessRequest asked = parseNewProcessRequest(request.text);
    if (request.text.compare(0, asked.commandLine.size(), asked.commandLine) != 0) __builtin_trap();
    if (asked.commandLine.find(L'\t') != std::wstring::npos) __builtin_trap();
    if (asked.commandLine.size() < request.text.size() && request.text[asked.commandLine.size()] != L'\t')
        __builtin_trap();
    return 0;
}
