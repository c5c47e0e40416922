#pragma once
// The installer helper's side of the service's command pipe: one request, one reply.
#include <string>

#include "Pakrun/Timings.h"

namespace VL::Pakrun {

class PipeClient {
public:
    explicit PipeClient(StopTiming timing = {}, std::string pipeName = "vlagent_2_0");

    // The reply as a number ("0x" hexadecimal, a leading zero octal, else decimal), or 4 when
    // the pipe cannot be opened (also when its queue stays full past busyFor), 2 when the request
    // cannot be written, 3 when no reply can be read (none within the reply time-out, the
    // service closed, a reply longer than 1022 bytes).
    int send(const std::wstring& request) const;

private:
    StopTiming _timing;
    std::string _pipeName;
};

}  // namespace VL::Pakrun
