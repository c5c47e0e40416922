#pragma once
// The rows of event reports the server has accepted, until they are out of the monitor store.
//
// Deleting the reported rows can fail after the server said 204 (a full disk, a busy file):
// sent again, the server would count every one of those denials twice. So the rows of an
// accepted report are remembered, per store and user, and taken out before the user's next
// report is read; the report is not sent while that still fails. A report whose rows were
// locked as they were read is remembered by the runs of consecutive EventIDs it holds and taken
// out a run per statement (locked rows cannot grow; a row that came to the user since, under an
// EventID between the reported ones, is in no run and stays). A report read unlocked (the lock
// could not be written) is remembered row by row, and each row is taken out as far as it was
// reported: a row that like events were counted into since keeps those (see
// MonitorDBAdapter::removeReported). What is remembered lives in memory only: after a restart
// the rows of a report whose deletion had failed go out once more.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VlAgentCommon/Store/Stores.h"

namespace VL::Reporter {

class AcceptedReports {
public:
    using EventList = std::vector<std::shared_ptr<VL::DBAdapter::Entities::EventsEntity>>;

    // The page cache of a report's writes (read and lock, delete; kept from one to the other by
    // ReportCache): a report's rows stay in memory, and its sort is done there, instead of
    // spilling to the file and being read back (and deciphered) page by page.
    static constexpr std::int64_t ReportCacheKiB = 128 * 1024;

    static AcceptedReports& instance();

    // Adds a report the server accepted for `user` of `store`: its rows, and whether they were
    // all locked when they were read.
    void remember(const VL::Store::MonitorStore& store, const std::wstring& user, const EventList& rows, bool locked);
    bool pending(const VL::Store::MonitorStore& store, const std::wstring& user) const;
    // Takes the user's remembered reports out of the store in one write and forgets them. True
    // when there were none or the write was committed; `deleted` then counts the rows deleted.
    // False (nothing changed, the reports stay remembered) when the write failed; `deleted` is -1.
    bool settle(VL::Store::MonitorStore& store, const std::wstring& user, int& deleted);

private:
    // One reported row: its id, the events it counted and its last event's time when read.
    struct Row {
        std::int64_t eventId = 0;
        std::int32_t count = 0;
        std::int64_t lastEvent = 0;
    };
    // EventIDs first to last, every one of them a reported row.
    struct Run {
        std::int64_t first = 0;
        std::int64_t last = 0;
    };
    // A locked report has only its runs of EventIDs; an unlocked one every row.
    struct Report {
        bool locked = false;
        std::vector<Run> runs;
        std::vector<Row> rows;
    };
    // The store's identity names one opened store for good (its version numbers start over).
    using Key = std::pair<std::uint64_t, std::wstring>;

    static std::vector<Run> runsOf(const EventList& rows);
    static int removeReport(VL::Store::MonitorStoreWriter& writer, const std::wstring& user, const Report& report);

    mutable std::mutex _mutex;
    std::map<Key, std::vector<Report>> _reports;
};

}  // namespace VL::Reporter
