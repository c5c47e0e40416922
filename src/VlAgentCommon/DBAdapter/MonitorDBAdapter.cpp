/*
 * Keeps execution events in the Events table until they are reported, folding repeats into a
 * single counting row, and reads the hashes kept in TrustedHashes. An event first tries to raise
 * the count of a like row and is inserted when none takes it. On the reporting side, selectOlder
 * reads a user's rows, lockForReport freezes them, and removeLockedRows or removeReported takes
 * them out once the report is accepted. What these methods share is the table itself: EventID
 * gives the age of a row, and the highest flagged EventID of a user divides frozen rows from those
 * that still count.
 */
#include "VlAgentCommon/DBAdapter/MonitorDBAdapter.h"

#include "VlAgentCommon/DBAdapter/Values.h"
#include "VlAgentCommon/DBAdapter/inline/Fatal.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DBAdapter {

using namespace Entities;
using DBAdapterImpl::DBEntity;
using VL::Enums::LogLevel;

DBCode MonitorDBAdapter::createTables()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"MonitorDBAdapter is about to create its tables.");
    return createTablesFrom({&DBEntity<EventsEntity>::sql().create, &DBEntity<TrustedHashesEntity>::sql().create});
}

// A plain "?" takes the number after the highest one used so far, so ?14 makes ProcessOwner 15 and
// Tags 25, and ?27 makes ReportWindowEnd 28. LIMIT 1 keeps the update to one row. When no row
// matches, the outer comparison is with NULL and nothing is updated, which sends the caller on to
// its insert. For a user without a lock mark, IFNULL turns the missing maximum into 0, below the
// ids that AUTOINCREMENT hands out.
const char* MonitorDBAdapter::incrementSql()
{
    // Parameters 3..29 are the 27 columns after EventID in table order, bound by the Events
    // binder; ?14 and ?27 skip TimeOfFirstEvent, NumberOfEvents and TimeOfLastEvent, and
    // "?29 = ?29" gives the statement its 29th parameter (IsLocked) so all 27 can be bound.
    // A row at or below the user's lock mark (?3 is UserUUID) is locked, flagged or not.
    return "UPDATE Events SET \n"
           "NumberOfEvents=NumberOfEvents + ?,\n"
           "TimeOfLastEvent = ?\n"
           "\n"
           "WHERE EventID = (\n"
           "SELECT EventID FROM Events WHERE\n"
           "UserUUID = ? AND\n"
           "\n"
           "PolicyUUID = ? AND\n"
           "PolicyDescription = ? AND\n"
           "ClientState = ? AND\n"
           "AppliedLockdownMode = ? AND\n"
           "UsingPreemptiveKernelModeAccessPrevention = ? AND\n"
           "TimeZoneOffsetMinutes = ? AND\n"
           "TimeZoneDSTOffsetMinutes = ? AND\n"
           "IPAddressList = ? AND\n"
           "\n"
           "FileHash = ?14 AND\n"
           "ProcessOwner = ? AND\n"
           "ProcessCommandline = ? AND\n"
           "ExecutionEnvironment = ? AND\n"
           "AppliedRule = ? AND\n"
           "AppliedRuleDescription = ? AND\n"
           "AppliedAction = ? AND\n"
           "FileLocation = ? AND\n"
           "FileCreated = ? AND\n"
           "FileLastModified = ? AND\n"
           "FileOwner = ? AND\n"
           "Tags = ? AND\n"
           "\n"
           "ReportWindowStart = ?27 AND\n"
           "ReportWindowEnd = ? AND\n"
           "NOT IsLocked AND\n"
           "EventID > IFNULL((SELECT MAX(EventID) FROM Events WHERE UserUUID = ?3 AND IsLocked), 0) AND\n"
           "?29 = ?29\n"
           "ORDER BY TimeOfFirstEvent DESC\n"
           "LIMIT 1);\n";
}

bool MonitorDBAdapter::readTrustedHashes(HashDigestSet& hashes)
{
    constexpr const char* operation = "VL::DBAdapter::MonitorDBAdapter::readTrustedHashes";
    DBAdapterImpl::Statement stmt;
    if (prepareBound<TrustedHashesEntity>(stmt, operation, "SELECT Hash FROM TrustedHashes;", bindNothing) !=
        DBCode::OK) {
        return false;
    }
    // The loop stops at the first result that is not a row, so rc must be kept: SQLITE_DONE alone
    // means the whole table was read.
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) hashes.add(DBAdapterImpl::Values::readText(stmt.get(), 0));
    // Sealing comes before the check of rc, so a read that broke off also leaves a sealed set,
    // holding just the hashes read until then. The return value tells a complete set from a
    // partial one.
    hashes.seal();
    if (rc != SQLITE_DONE) {
        reportFailure(operation, VL::typeName<TrustedHashesEntity>(), rc, false);
        return false;
    }
    return true;
}

bool MonitorDBAdapter::insertOrIncrementEvent(EventsEntity& event)
{
    VL_FATAL_UNLESS(event.EventID == 0, "When inserting, the primary key must be empty (0).");
    const bool written = writeEntity<EventsEntity>(
        "VL::DBAdapter::MonitorDBAdapter::insertOrIncrementEvent", incrementSql(),
        [&](sqlite3_stmt* stmt) {
            // Parameters 1 and 2 are the amount to add and the new last time; the record's own
            // columns follow from 3. A row counting 4 that takes in an event counting 2 ends at 6
            // and keeps its TimeOfFirstEvent.
            const int rc = bindFilter(stmt, 1, static_cast<std::int64_t>(event.NumberOfEvents));
            return rc == SQLITE_OK ? bindFilter(stmt, 2, event.TimeOfLastEvent) : rc;
        },
        event, 3, L"Exception on binding a 'EventsEntity' to a DB statement: %S.");
    if (!written) {
        return false;
    }
    // sqlite3_changes speaks of the connection's latest completed write, so it has to be read
    // before another statement writes.
    const int changes = sqlite3_changes(_db);
    VL_FATAL_UNLESS(changes <= 1, "Updating by 'key' produced multiple changes");
    if (changes == 1) {
        return true;
    }
    // A new row is never a lock mark: flagged, it would lock every older row of its user.
    event.IsLocked = false;
    return insertEntity<EventsEntity>(event) != 0;
}

std::vector<std::shared_ptr<EventsEntity>> MonitorDBAdapter::selectOlder(const std::wstring& userUUID, std::int64_t time)
{
    static constexpr const char* op = "VL::DBAdapter::MonitorDBAdapter::selectOlder";
    // The cut is made by EventID, not row by row on the window. With windows of rows 5, 6 and 7
    // ending at 100, 300 and 200 and a time of 250, the maximum is 7, so row 6 comes along too.
    // The sort puts rows with equal window, policy and client values side by side, and EventID
    // settles ties. If no window is old enough, the maximum is NULL and the result is empty.
    static const std::string sql = DBEntity<EventsEntity>::sql().selectAllWith(
        "\nWHERE UserUUID=?1 AND EventID <= (SELECT MAX(EventID) FROM Events WHERE UserUUID=?1 AND "
        "ReportWindowEnd < ?)\n\n"
        "ORDER BY ReportWindowStart ASC,\nReportWindowEnd ASC,\nPolicyUUID ASC,\nPolicyDescription ASC,\n"
        "ClientState ASC,\nAppliedLockdownMode ASC,\nUsingPreemptiveKernelModeAccessPrevention ASC,\n"
        "TimeZoneOffsetMinutes ASC,\nTimeZoneDSTOffsetMinutes ASC,\nIPAddressList ASC,\n"
        "TimeOfFirstEvent ASC,\nEventID ASC\n");
    return selectRows<EventsEntity>(op, sql.c_str(), [&](sqlite3_stmt* stmt) {
        int rc = bindFilter(stmt, 1, userUUID);
        return rc == SQLITE_OK ? bindFilter(stmt, 2, time) : rc;
    });
}

// Locked and unlocked rows go alike, since IsLocked is not looked at. The id is bound first and
// the user second, the reverse of selectOlder.
int MonitorDBAdapter::deleteOlder(const std::wstring& userUUID, std::int64_t eventID)
{
    return changeRows<EventsEntity>("VL::DBAdapter::MonitorDBAdapter::deleteOlder",
                                    "DELETE FROM Events WHERE EventID <= ?1 AND UserUUID = ? ; ",
                                    [&](sqlite3_stmt* stmt) {
                                        int rc = bindFilter(stmt, 1, eventID);
                                        return rc == SQLITE_OK ? bindFilter(stmt, 2, userUUID) : rc;
                                    });
}

// With rows 3, 5 and 8 and an eventID of 6, row 5 gets the flag, which freezes 3 as well and
// leaves 8 open for counting. If the user has no row that old, the maximum is NULL and the result
// is 0.
int MonitorDBAdapter::lockForReport(const std::wstring& userUUID, std::int64_t eventID)
{
    // Only the newest of the rows is flagged: the mark locks every row of the user at or below
    // it, so a report of any size writes one row here, not each of its rows.
    return changeRows<EventsEntity>("VL::DBAdapter::MonitorDBAdapter::lockForReport",
                                    "UPDATE Events SET IsLocked = 1 WHERE EventID = (SELECT MAX(EventID) FROM Events "
                                    "WHERE EventID <= ?1 AND UserUUID = ?2) AND NOT IsLocked;",
                                    [&](sqlite3_stmt* stmt) {
                                        int rc = bindFilter(stmt, 1, eventID);
                                        return rc == SQLITE_OK ? bindFilter(stmt, 2, userUUID) : rc;
                                    });
}

// Both ends of the range are included, but the user's lock mark caps it: with the mark at 20, a
// call for 10 to 25 leaves 21 to 25 alone. Without a mark the comparison is with NULL and nothing
// is deleted.
int MonitorDBAdapter::removeLockedRows(const std::wstring& userUUID, std::int64_t firstEventID,
                                       std::int64_t lastEventID)
{
    // "+UserUUID": the run is found by its EventIDs, not among all of the user's rows.
    return changeRows<EventsEntity>("VL::DBAdapter::MonitorDBAdapter::removeLockedRows",
                                    "DELETE FROM Events WHERE EventID BETWEEN ?1 AND ?2 AND +UserUUID = ?3 AND "
                                    "EventID <= (SELECT MAX(EventID) FROM Events WHERE UserUUID = ?3 AND IsLocked);",
                                    [&](sqlite3_stmt* stmt) {
                                        int rc = bindFilter(stmt, 1, firstEventID);
                                        rc = rc == SQLITE_OK ? bindFilter(stmt, 2, lastEventID) : rc;
                                        return rc == SQLITE_OK ? bindFilter(stmt, 3, userUUID) : rc;
                                    });
}

// The two statements split on the same count, so at most one of them fits the row as it stands.
int MonitorDBAdapter::removeReported(const std::wstring& userUUID, std::int64_t eventID, std::int32_t reportedCount,
                                     std::int64_t reportedLastEvent)
{
    static constexpr const char* op = "VL::DBAdapter::MonitorDBAdapter::removeReported";
    const auto bindRow = [&](sqlite3_stmt* stmt) {
        int rc = bindFilter(stmt, 1, eventID);
        rc = rc == SQLITE_OK ? bindFilter(stmt, 2, userUUID) : rc;
        return rc == SQLITE_OK ? bindFilter(stmt, 3, static_cast<std::int64_t>(reportedCount)) : rc;
    };
    const int deleted = changeRows<EventsEntity>(
        op, "DELETE FROM Events WHERE EventID = ?1 AND UserUUID = ?2 AND NumberOfEvents <= ?3;", bindRow);
    // A failed delete (-1) also leaves here, so the update runs just when the delete matched no
    // row.
    if (deleted != 0) {
        return deleted;
    }
    // A row now counting 7, of which 5 were reported, stays with 2. Its first time 100, with 200
    // reported as last and 260 stored as last, becomes 200; a reported 300 would be held at 260,
    // so the first time does not pass the last.
    const int kept = changeRows<EventsEntity>(
        op,
        "UPDATE Events SET NumberOfEvents = NumberOfEvents - ?3, "
        "TimeOfFirstEvent = MIN(MAX(TimeOfFirstEvent, ?4), TimeOfLastEvent) "
        "WHERE EventID = ?1 AND UserUUID = ?2 AND NumberOfEvents > ?3;",
        [&](sqlite3_stmt* stmt) {
            const int rc = bindRow(stmt);
            return rc == SQLITE_OK ? bindFilter(stmt, 4, reportedLastEvent) : rc;
        });
    // A row that was reduced and a row that was gone both give 0.
    return kept < 0 ? -1 : 0;
}

}  // namespace VL::DBAdapter
