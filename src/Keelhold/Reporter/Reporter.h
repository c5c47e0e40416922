#pragma once
// The event report of one user: posts the user's ended report windows to the management
// server and takes the reported rows out of the monitor store once the server accepted them
// (204), as far as they were reported (AcceptedReports). The rows are locked as they are read:
// later events never go into a row that may have gone out, not even one a killed process sent,
// so a row sent again is sent as it was. Rows whose deletion failed are taken out before
// anything more is read or sent. Runs on the Scheduler thread; takes the monitor-store writer
// and then the main-store writer, never both at once.
#include <string>

#include "VlAgentCommon/Store/Stores.h"

namespace VL::Reporter {

class Reporter {
public:
    // True when there was nothing to report, or when the report was accepted, its rows deleted
    // and the answer applied to the user's Settings row. False otherwise; unreported rows go
    // out again with the next report, accepted rows whose deletion failed never do (within
    // this process). The rows are read and locked in a write of `monitorReader`'s store.
    static bool reportEvents(const VL::Store::MainStoreReader& mainReader,
                             const VL::Store::MonitorStoreReader& monitorReader, const std::wstring& userUuid);
};

}  // namespace VL::Reporter
