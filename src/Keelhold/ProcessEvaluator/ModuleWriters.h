#pragma once
// A module's bytes may change after its check: the kernel never protects a mapped library from
// writes, and the mapping follows the file. Under lockdown, a module that a user other than
// root can write is therefore refused, whatever its bytes were when read: its owner is not
// root, or its group or others may write it (the request's descriptor, fstat only). Only a
// file on a local mount is looked at; one on a user's mount is judged without a hash already.
#include "Keelhold/ProcessProvider/ProcessEvent.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::ProcessEvaluator::ProcessManager {

// Whether the module request must be refused for its writers (false for other requests and
// outside lockdown).
bool refusesWritableModule(const VL::ProcessProvider::ProcessEvent& event, const VL::Store::MainStoreReader& reader);

}  // namespace VL::ProcessEvaluator::ProcessManager
