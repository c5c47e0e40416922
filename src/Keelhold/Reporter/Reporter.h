#pragma once
// The event report of one user: posts the user's ended report windows to the management
// server and deletes the reported rows from the monitor store once the server accepted them
// (204). Runs on the Scheduler thread; takes the monitor-store writer and then the main-store
// writer, never both at once.
#include <string>

#include "VlAgentCommon/Store/Stores.h"

namespace VL::Reporter {

class Reporter {
public:
    // True when there was nothing to report, or when the report was accepted, its rows deleted
    // and the answer applied to the user's Settings row. False otherwise; unreported or
    // undeleted rows go out again with the next report.
    static bool reportEvents(const VL::Store::MainStoreReader& mainReader,
                             const VL::Store::MonitorStoreReader& monitorReader, const std::wstring& userUuid);
};

}  // namespace VL::Reporter
