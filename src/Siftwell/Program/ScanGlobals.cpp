/*
 * Builds the scan store on the first call of instance() and registers it as the default once it
 * exists; a constructor that throws is run again at the next call.
 */
#include "Siftwell/Program/ScanGlobals.h"

#include <new>
#include <stdexcept>

#include "Siftwell/Program/ProgramSetup.h"

ScanGlobals& ScanGlobals::instance()
{
    static ScanGlobals globals;
    return globals;
}

ScanGlobals::ScanGlobals() : logger(::Logger::instance())
{
    try {
        scanStore = std::make_unique<VL::Store::ScanStore>(&logger, &storeLock, VL::Scan::databasePath());
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("We don't have memory at the very beginning.");
    }
    VL::Store::ScanStore::setDefaultStore(scanStore.get());
}
