#pragma once
// The monitor store writer's larger page cache from the read of a report to the deletion of its
// rows: the rows are read into it once, and the deletion after the server's answer finds their
// pages there instead of reading (and deciphering) every one of them again. The writer's own
// setting comes back when the report is done with it, at the latest when the object goes (then
// in a write of its own). Belongs to the thread that makes the report.
#include <cstdint>

#include "VlAgentCommon/Store/Stores.h"

namespace VL::Reporter {

class ReportCache {
public:
    explicit ReportCache(VL::Store::MonitorStore& store) : _store(store) {}
    ~ReportCache();
    ReportCache(const ReportCache&) = delete;
    ReportCache& operator=(const ReportCache&) = delete;

    // Inside a write: the larger cache from now on, kept past the write.
    void enlarge(VL::Store::MonitorStoreWriter& writer);
    // Inside a write: the writer's own setting again.
    void giveBack(VL::Store::MonitorStoreWriter& writer);

private:
    VL::Store::MonitorStore& _store;
    std::int64_t _previous = 0;
    bool _enlarged = false;
};

}  // namespace VL::Reporter
