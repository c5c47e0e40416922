#include "ProcessLives.h"

#include <poll.h>

namespace VlDriver {

bool processLives(const Fd* pidfd) {
    if (!pidfd || !pidfd->valid()) return false;
    // A pidfd is readable once its process has ended.
    pollfd p{pidfd->get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace VlDriver
