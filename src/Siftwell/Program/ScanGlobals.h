#pragma once
// The scanner's process-wide store objects, built on first use and kept until process exit:
// the Logger, the one StoreLock and the scan store on "<install>/vl_data/Siftwell.db", which
// is registered as the scan database's default store.
#include <memory>

#include "VlAgentCommon/Store/Stores.h"

class ScanGlobals {
public:
    // Throws std::runtime_error when the store cannot be allocated or a default scan store
    // was registered before.
    static ScanGlobals& instance();

    ScanGlobals(const ScanGlobals&) = delete;
    ScanGlobals& operator=(const ScanGlobals&) = delete;

    ::Logger& logger;
    VL::Store::StoreLock storeLock;
    std::unique_ptr<VL::Store::ScanStore> scanStore;

private:
    ScanGlobals();
};
