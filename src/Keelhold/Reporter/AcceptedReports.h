#pragma once
// The rows of event reports the server has accepted, until they are out of the monitor store.
//
// Deleting the reported rows can fail after the server said 204 (a full disk, a busy file):
// sent again, the server would count every one of those denials twice. So the rows of an
// accepted report are remembered, per store and user, and taken out before the user's next
// report is read; the report is not sent while that still fails. Each row is taken out as far
// as it was reported: a row that like events were counted into since keeps those (see
// MonitorDBAdapter::removeReported). The marks live in memory only: after a restart the rows
// of a report whose deletion had failed go out once more.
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
    // One reported row: its id, the events it counted and its last event's time when read.
    struct Row {
        std::int64_t eventId = 0;
        std::int32_t count = 0;
        std::int64_t lastEvent = 0;
    };

    static AcceptedReports& instance();

    // Adds the rows of a report the server accepted for `user` of `store`.
    void remember(const VL::Store::MonitorStore& store, const std::wstring& user,
                  const std::vector<std::shared_ptr<VL::DBAdapter::Entities::EventsEntity>>& rows);
    bool pending(const VL::Store::MonitorStore& store, const std::wstring& user) const;
    // Takes the user's remembered rows out of the store in one write and forgets them. True when
    // there were none or the write was committed; `deleted` then counts the rows deleted. False
    // (nothing changed, the rows stay remembered) when the write failed; `deleted` is -1.
    bool settle(VL::Store::MonitorStore& store, const std::wstring& user, int& deleted);

private:
    // The store's identity names one opened store for good (its version numbers start over).
    using Key = std::pair<std::uint64_t, std::wstring>;

    mutable std::mutex _mutex;
    std::map<Key, std::vector<Row>> _rows;
};

}  // namespace VL::Reporter
