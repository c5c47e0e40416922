#pragma once
// The scanner's walker: one run opens one write on the scan store, empties the four scan
// tables, walks the given roots (or the installed store apps and every fixed drive), records
// every executable file and commits only when the walk was not aborted; until then the store
// keeps the previous run's rows. scan() runs on the driver's scan thread; abort() and the
// accessors may be called from any thread.
#include <atomic>
#include <cstdint>
#include <string>

namespace VL::Scan {

class InventoryScan {
public:
    InventoryScan();
    InventoryScan(const InventoryScan&) = delete;
    InventoryScan& operator=(const InventoryScan&) = delete;

    // Roots separated by ";"; empty: the store apps and every fixed drive. Set before scan().
    void setScanPath(const std::wstring& scanPath);
    // The scan thread's body: true when the walk completed (its commit attempted).
    bool scan();
    // Stops the walk at its next root or directory entry; nothing is committed.
    void abort() { _abort.store(true); }
    bool isRunning() const { return _running.load(); }
    // Files recorded in this run, store-app manifests included.
    std::int32_t fileCount() const { return _fileCount.load(); }
    // Seconds since 1970 when the completed walk was committed; 0 before or without that.
    std::int64_t endTime() const { return _endTime.load(); }

private:
    std::atomic<bool> _abort{false};
    std::atomic<bool> _running{false};
    std::wstring _scanPath;
    std::atomic<std::int32_t> _fileCount{0};
    std::atomic<std::int64_t> _endTime{0};
};

}  // namespace VL::Scan
