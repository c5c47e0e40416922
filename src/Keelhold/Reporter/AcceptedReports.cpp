#include "Keelhold/Reporter/AcceptedReports.h"

#include <algorithm>
#include <cstddef>

namespace VL::Reporter {

AcceptedReports& AcceptedReports::instance()
{
    static AcceptedReports reports;
    return reports;
}

void AcceptedReports::remember(const VL::Store::MonitorStore& store, const std::wstring& user,
                               const std::vector<std::shared_ptr<VL::DBAdapter::Entities::EventsEntity>>& rows)
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<Row>& kept = _rows[Key{store.identity(), user}];
    for (const auto& row : rows) {
        kept.push_back(Row{row->EventID, row->NumberOfEvents, row->TimeOfLastEvent});
    }
}

bool AcceptedReports::pending(const VL::Store::MonitorStore& store, const std::wstring& user) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _rows.count(Key{store.identity(), user}) != 0;
}

bool AcceptedReports::settle(VL::Store::MonitorStore& store, const std::wstring& user, int& deleted)
{
    const Key key{store.identity(), user};
    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _rows.find(key);
        if (it == _rows.end()) {
            deleted = 0;
            return true;
        }
        rows = it->second;
    }
    deleted = -1;
    int removed = 0;
    {
        VL::Store::MonitorStoreWriter writer(store);
        for (const Row& row : rows) {
            const int result = writer.removeReported(user, row.eventId, row.count, row.lastEvent);
            if (result < 0) {
                return false;
            }
            removed += result;
        }
        if (!writer.commit()) {
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // Rows remembered meanwhile stay for the next call.
    if (const auto it = _rows.find(key); it != _rows.end()) {
        std::vector<Row>& kept = it->second;
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), kept.size())));
        if (kept.empty()) {
            _rows.erase(it);
        }
    }
    deleted = removed;
    return true;
}

}  // namespace VL::Reporter
