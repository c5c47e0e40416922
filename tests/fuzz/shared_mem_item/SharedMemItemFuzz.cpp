// Arbitrary bytes as a whole item, as a client may leave it: the text is read within the
// field, and the message read from it yields only bounded fields; what is read can be written
// back and reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"
#include "VlAgentCommon/SharedMem/SharedMemBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SharedMemItem item;
    std::memset(&item, 0, sizeof item);
    std::memcpy(&item, data, size < sizeof item ? size : sizeof item);
    const std::wstring text = takeItemText(item);
    if (text.size() > 1023) std::abort();

    MsgProtocol message;
    message.setText(text);
    for (std::size_t reads = 0; reads <= text.size() + 1; ++reads) {
        const std::wstring field = message.nextToken();
        if (field.size() > 19 || message.readPosition() > text.size()) std::abort();
    }

    SharedMemItem copy;
    if (!putItemText(copy, text) || takeItemText(copy) != text) std::abort();
    return 0;
}
