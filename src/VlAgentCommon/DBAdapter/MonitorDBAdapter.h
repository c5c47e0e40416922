#pragma once
// The monitor database "VlAgentMonitor.db": aggregated execution events waiting to be reported
// and the hashes of files that trusted processes wrote.
#include "VlAgentCommon/DBAdapter/DBAdapter.h"
#include "VlAgentCommon/DBAdapter/HashDigestSet.h"

namespace VL::DBAdapter {

using VL::Enums::DBCode;

class MonitorDBAdapter : public DBAdapterImpl::DBAdapter {
public:
    using DBAdapterImpl::DBAdapter::DBAdapter;

    DBCode createTables();

    // Counts the event into the newest equal, unlocked row of its window, or inserts it unlocked
    // (then the record carries the new EventID). The record's EventID must be 0.
    bool insertOrIncrementEvent(Entities::EventsEntity& event);
    // The user's rows up to the newest row whose window ended before `time`, in reporting order.
    std::vector<std::shared_ptr<Entities::EventsEntity>> selectOlder(const std::wstring& userUUID, std::int64_t time);
    // Deletes the user's rows with EventID up to `eventID`; the count, -1 on failure.
    int deleteOlder(const std::wstring& userUUID, std::int64_t eventID);
    // Locks the user's rows up to `eventID` (the rows a report is about to send): no event is
    // counted into a locked row, so a row that went out, maybe to a server that accepted it,
    // is sent again only as it was. A user's rows are locked up to the newest of them whose
    // IsLocked is set (the lock mark; older files flagged every locked row, which reads the
    // same), so this flags one row: the user's newest up to `eventID`. 1 when it was flagged
    // now, 0 when those rows were locked already, -1 on failure.
    int lockForReport(const std::wstring& userUUID, std::int64_t eventID);
    // Takes one row of an accepted report out of the table: the user's row `eventID` is deleted
    // when it still counts at most `reportedCount` events; a row that grew since then (like
    // events counted into it after the report was read) keeps the events it gained, with its
    // first time moved past `reportedLastEvent`. 1 when deleted, 0 when kept or gone, -1 on
    // failure.
    int removeReported(const std::wstring& userUUID, std::int64_t eventID, std::int32_t reportedCount,
                       std::int64_t reportedLastEvent);
    // Takes rows of an accepted report whose rows were all locked out of the table: the user's
    // locked rows with EventID from `firstEventID` to `lastEventID`. Locked rows do not grow and
    // EventIDs are never reused, so a run of EventIDs that were all read and locked for that
    // report goes as it was sent. The count, -1 on failure.
    int removeLockedRows(const std::wstring& userUUID, std::int64_t firstEventID, std::int64_t lastEventID);

    // Adds the hash of every TrustedHashes row to `hashes` and seals it (8 bytes a row, so a
    // walk over many files looks up only those that may have rows); false, reported, when the
    // table could not be read to its end.
    bool readTrustedHashes(HashDigestSet& hashes);

    // The increment statement's text (exposed for the tests of its parameter numbering).
    static const char* incrementSql();
};

}  // namespace VL::DBAdapter

VL_DECLARE_TYPE_NAME(VL::DBAdapter::MonitorDBAdapter, "class VL::DBAdapter::MonitorDBAdapter")
