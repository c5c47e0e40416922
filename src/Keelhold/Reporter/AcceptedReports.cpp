/*
 * Remembers which rows accepted reports contained and deletes them from the monitor store later.
 * remember files a report under the store's identity and the user, as runs of EventIDs if its rows
 * were locked and row by row otherwise. settle copies that list, deletes what it names in one
 * write and, after the commit, drops the copied entries. One mutex guards the map, and it is not
 * held while the store is written.
 */
#include "Keelhold/Reporter/AcceptedReports.h"

#include <algorithm>
#include <cstddef>

namespace VL::Reporter {

AcceptedReports& AcceptedReports::instance()
{
    static AcceptedReports reports;
    return reports;
}

void AcceptedReports::remember(const VL::Store::MonitorStore& store, const std::wstring& user, const EventList& rows,
                               bool locked)
{
    Report report;
    report.locked = locked;
    if (locked) {
        report.runs = runsOf(rows);
    } else {
        for (const auto& row : rows) {
            report.rows.push_back(Row{row->EventID, row->NumberOfEvents, row->TimeOfLastEvent});
        }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _reports[Key{store.identity(), user}].push_back(std::move(report));
}

bool AcceptedReports::pending(const VL::Store::MonitorStore& store, const std::wstring& user) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _reports.count(Key{store.identity(), user}) != 0;
}

std::vector<AcceptedReports::Run> AcceptedReports::runsOf(const EventList& rows)
{
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row->EventID);
    std::sort(ids.begin(), ids.end());
    std::vector<Run> runs;
    for (const std::int64_t id : ids) {
        // The ids ascend, so an id can only extend the last run or start a new one. Ids 4, 5, 5, 8
        // give the runs 4 to 5 and 8 to 8: the duplicate 5 passes the same test and changes
        // nothing.
        if (!runs.empty() && id <= runs.back().last + 1) {
            runs.back().last = std::max(runs.back().last, id);
        } else {
            runs.push_back(Run{id, id});
        }
    }
    return runs;
}

// Returns the number of rows deleted, or -1 at the first failure. Deletions made before the
// failure are still part of the open write, so the caller must not commit after -1.
int AcceptedReports::removeReport(VL::Store::MonitorStoreWriter& writer, const std::wstring& user,
                                  const Report& report)
{
    int removed = 0;
    if (report.locked) {
        for (const Run& run : report.runs) {
            const int result = writer.removeLockedRows(user, run.first, run.last);
            if (result < 0) return -1;
            removed += result;
        }
        return removed;
    }
    for (const Row& row : report.rows) {
        const int result = writer.removeReported(user, row.eventId, row.count, row.lastEvent);
        if (result < 0) return -1;
        removed += result;
    }
    return removed;
}

bool AcceptedReports::settle(VL::Store::MonitorStore& store, const std::wstring& user, int& deleted)
{
    const Key key{store.identity(), user};
    std::vector<Report> reports;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _reports.find(key);
        if (it == _reports.end()) {
            deleted = 0;
            return true;
        }
        // A copy, not a reference: once the lock is released, remember may append to the list and
        // move its elements.
        reports = it->second;
    }
    // Set before the write so that both failure returns below report -1.
    deleted = -1;
    int removed = 0;
    {
        VL::Store::MonitorStoreWriter writer(store);
        VL::Store::MonitorStoreWriter::PageCache cache(writer, ReportCacheKiB);
        // The server has these rows: the pages they free are not zeroed and written once more.
        VL::Store::MonitorStoreWriter::SecureDeleteOff plain(writer);
        for (const Report& report : reports) {
            const int result = removeReport(writer, user, report);
            if (result < 0) {
                // Returning before the commit gives up the deletions of the earlier reports too,
                // so they must all stay remembered.
                return false;
            }
            removed += result;
        }
        if (!writer.commit()) {
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // Reports remembered meanwhile stay for the next call.
    if (const auto it = _reports.find(key); it != _reports.end()) {
        std::vector<Report>& kept = it->second;
        // remember only appends, so the copied reports are at the front: with two copied and one
        // added during the write, the first two go and the third stays.
        kept.erase(kept.begin(),
                   kept.begin() + static_cast<std::ptrdiff_t>(std::min(reports.size(), kept.size())));
        // pending only looks for the key, so an empty list left here would count as a pending
        // report.
        if (kept.empty()) {
            _reports.erase(it);
        }
    }
    deleted = removed;
    return true;
}

}  // namespace VL::Reporter
