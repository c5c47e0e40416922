#pragma once
// The driver's own descriptors (listening sockets, pipes, fanotify groups, pidfds) are held by
// the system's one descriptor owner: closed when the owner goes, never twice.
#include "Platform/File/UniqueFd.h"

namespace VlDriver {

using Fd = VL::Platform::UniqueFd;

}  // namespace VlDriver
