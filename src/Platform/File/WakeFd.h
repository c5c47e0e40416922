#pragma once
// A wake-up counter on a non-blocking eventfd: one thread signals it, another polls the
// descriptor and drains it. Neither side ever waits on it.
#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

class WakeFd {
public:
    // Invalid (errno says why) when no eventfd could be made.
    static WakeFd make();

    bool valid() const { return _fd.valid(); }
    int get() const { return _fd.get(); }
    void signal() const;
    // Takes the count away; nothing happens when it is zero.
    void drain() const;

private:
    UniqueFd _fd;
};

}  // namespace VL::Platform
