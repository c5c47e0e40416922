/*
 * Both directions search one table, so the listed codes survive the round trip; a plain 18 also
 * reads back as 1042.
 */
#include "Platform/Process/ExitCodes.h"

#include <sys/wait.h>

namespace VL::Platform {

namespace {

struct Mapping {
    std::int32_t code;
    int status;
};

constexpr Mapping kTable[] = {{2004, 212}, {2005, 213}, {1042, 18}, {-1, 255}};

}  // namespace

int toExitStatus(std::int32_t code)
{
    for (const Mapping& m : kTable) {
        if (m.code == code) return m.status;
    }
    // The unsigned cast gives negative codes a defined low byte: -2 becomes 254, and 256 becomes
    // 0.
    return static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFu);
}

std::int32_t fromExitStatus(int status)
{
    for (const Mapping& m : kTable) {
        if (m.status == status) return m.code;
    }
    return status;
}

bool fromWaitStatus(int waitStatus, std::int32_t& code)
{
    if (!WIFEXITED(waitStatus)) return false;
    code = fromExitStatus(WEXITSTATUS(waitStatus));
    return true;
}

}  // namespace VL::Platform
