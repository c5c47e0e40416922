// Loads arbitrary bytes as a message. Nothing may crash or throw; a message that loads must
// store within its own length bound.
#include "FuzzSetup.h"

#include "Keelhold/MIME/CMimeMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    configureMimeForFuzzing();

    CMimeMessage message;
    const std::int64_t consumed = message.load(reinterpret_cast<const char*>(data), size);
    if (consumed > static_cast<std::int64_t>(size))
        __builtin_trap();
    if (consumed <= 0)
        return 0;
    std::vector<CMimeBody*> leaves;
    message.collectLeafParts(leaves);
    std::string out;
    const std::int64_t written = message.store(out);
    if (written >= 0 && written > message.getLength())
        __builtin_trap();
    return 0;
}
