#pragma once
// The identity of one execution request, handed to its verdict callback.
#include <cstdint>

#include "Platform/DeviceChannel/SharedHandle.h"

namespace VL::ProcessProvider {

struct PROCESS_IDENTIFIER {
    // The process id; its low 32 bits are used wherever a process id is needed.
    std::uint64_t processId = 0;
    // Echoed by the verdict sent to the driver; 0 for requests of the process monitor.
    std::uint64_t parentProcessId = 0;
    // The image file, readable by the service. A shared handle, never a bare descriptor:
    // the driver's descriptor is closed by the device channel once the verdict is sent.
    VL::Platform::SharedHandlePtr fileHandle;
};

}  // namespace VL::ProcessProvider
