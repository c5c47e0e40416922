#pragma once
// The client end of a command pipe (see PipeServer.h): connects to
// Locations::runtimeDir()/pipe/<name>. While the server is busy with another client the
// connection waits in its queue; a full queue is waited on up to the given time.
#include <chrono>
#include <string>

#include "Platform/Pipe/PipeConnection.h"

namespace VL::Platform::Pipe {

enum class Connected {
    Ok,
    NotFound,  // no socket at the path
    Refused,   // a socket without a server, or no right to reach it
    Busy,      // the server's queue stayed full for the whole wait
    Failed,    // any other error (also an invalid name)
};

Connected connect(const std::string& name, std::chrono::milliseconds wait, PipeConnection& out);

}  // namespace VL::Platform::Pipe
