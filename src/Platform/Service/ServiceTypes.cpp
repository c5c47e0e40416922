#include "Platform/Service/ServiceTypes.h"

namespace VL::Platform::Service {

std::uint32_t acceptBitFor(std::uint32_t control) {
    switch (control) {
        case Control::Stop: return Accept::Stop;
        case Control::Pause:
        case Control::Continue: return Accept::PauseContinue;
        case Control::Shutdown: return Accept::Shutdown;
        case Control::SessionChange: return Accept::SessionChange;
        case Control::Preshutdown: return Accept::Preshutdown;
        default: return 0;
    }
}

}  // namespace VL::Platform::Service
