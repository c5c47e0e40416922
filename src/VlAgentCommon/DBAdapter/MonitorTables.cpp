// Column tables of the monitor database.
#include "VlAgentCommon/DBAdapter/DBEntity.h"

namespace VL::DBAdapter::DBAdapterImpl {

using namespace Entities;
using Values::NullList;

namespace {

// The order of the columns is a contract with MonitorDBAdapter::incrementSql, which takes them by
// position from parameter 3: column n is bound to n + 2. FileHash is the 12th and lands on 14,
// ReportWindowStart the 25th on 27, IsLocked the 27th on 29. Adding, removing or moving a column
// therefore means renumbering that statement as well.
Table<EventsEntity> makeEvents()
{
    using E = EventsEntity;
    namespace C = Columns;
    Table<E> t;
    t.name = "Events";
    t.intKey = &E::EventID;
    // AUTOINCREMENT keeps SQLite from handing out the id of a deleted row again. The lock mark and
    // the deletions by EventID range depend on this, because a later event must get a higher id
    // than the rows already read for a report.
    t.intKeyDeclaration = "EventID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL";
    t.columns = {
        C::plainText<E>("UserUUID TEXT NOT NULL", &E::UserUUID),
        C::plainText<E>("PolicyUUID TEXT NOT NULL", &E::PolicyUUID),
        C::markedText<E>("PolicyDescription TEXT", &E::PolicyDescription),
        C::enumeration<E>("ClientState TEXT NOT NULL", &E::ClientState),
        C::enumeration<E>("AppliedLockdownMode TEXT NOT NULL", &E::AppliedLockdownMode),
        C::boolean<E>("UsingPreemptiveKernelModeAccessPrevention BOOLEAN NOT NULL",
                      &E::UsingPreemptiveKernelModeAccessPrevention),
        C::integer<E>("TimeZoneOffsetMinutes INTEGER NOT NULL", &E::TimeZoneOffsetMinutes),
        C::integer<E>("TimeZoneDSTOffsetMinutes INTEGER NOT NULL", &E::TimeZoneDSTOffsetMinutes),
        C::textList<E>("IPAddressList TEXT", &E::IPAddressList, NullList::Marker),
        C::integer<E>("TimeOfFirstEvent INTEGER NOT NULL", &E::TimeOfFirstEvent),
        C::integer<E>("NumberOfEvents INTEGER NOT NULL", &E::NumberOfEvents),
        C::plainText<E>("FileHash TEXT NOT NULL", &E::FileHash),
        C::markedText<E>("ProcessOwner TEXT", &E::ProcessOwner),
        C::markedText<E>("ProcessCommandline TEXT", &E::ProcessCommandline),
        C::markedText<E>("ExecutionEnvironment TEXT", &E::ExecutionEnvironment),
        C::markedText<E>("AppliedRule TEXT", &E::AppliedRule),
        C::markedText<E>("AppliedRuleDescription TEXT", &E::AppliedRuleDescription),
        C::enumeration<E>("AppliedAction TEXT NOT NULL", &E::AppliedAction),
        C::plainText<E>("FileLocation TEXT NOT NULL", &E::FileLocation),
        C::integer<E>("FileCreated INTEGER NOT NULL", &E::FileCreated),
        C::integer<E>("FileLastModified INTEGER NOT NULL", &E::FileLastModified),
        C::markedText<E>("FileOwner TEXT", &E::FileOwner),
        C::textList<E>("Tags TEXT", &E::Tags, NullList::Empty),
        C::integer<E>("TimeOfLastEvent INTEGER NOT NULL", &E::TimeOfLastEvent),
        C::integer<E>("ReportWindowStart INTEGER NOT NULL", &E::ReportWindowStart),
        C::integer<E>("ReportWindowEnd INTEGER NOT NULL", &E::ReportWindowEnd),
        C::boolean<E>("IsLocked BOOLEAN NOT NULL", &E::IsLocked),
    };
    t.blankLineAfter = {2, 10, 24};
    // The merge of a queued event looks for its like row among the rows of its file hash, not
    // among all rows (a read of the whole table per event); a user's own reads and deletions
    // take the table in EventID order, as before. The locked rows are few: the newest of a
    // user's is its lock mark (MonitorDBAdapter::lockForReport).
    t.indexes = {"CREATE INDEX IF NOT EXISTS Events_FileHash_idx ON Events(FileHash);",
                 "CREATE INDEX IF NOT EXISTS Events_Locked_idx ON Events(UserUUID) WHERE IsLocked;"};
    return t;
}

Table<TrustedHashesEntity> makeTrustedHashes()
{
    using T = TrustedHashesEntity;
    Table<T> t;
    t.name = "TrustedHashes";
    t.intKey = &T::TrustedHashID;
    t.intKeyDeclaration = "TrustedHashID INTEGER PRIMARY KEY AUTOINCREMENT";
    t.columns = {
        Columns::plainText<T>("Hash TEXT NOT NULL", &T::Hash),
        Columns::plainText<T>("PolicyRuleUUID TEXT NOT NULL", &T::PolicyRuleUUID),
        Columns::enumeration<T>("ExtendedTrust TEXT NOT NULL", &T::ExtendedTrust),
    };
    // One hash may stand under several policy rules, but not twice under the same one, so a plain
    // read of the Hash column can return duplicates. The index SQLite builds for this constraint
    // begins with Hash and can serve look-ups by hash.
    t.tableConstraint = "UNIQUE(Hash, PolicyRuleUUID)";
    return t;
}

}  // namespace

template <>
const Table<EventsEntity>& DBEntity<EventsEntity>::table()
{
    // Built on the first call and kept until the program ends, so references to it stay valid and
    // no order of initialization between source files matters.
    static const Table<EventsEntity> t = makeEvents();
    return t;
}
template <>
const EntitySql& DBEntity<EventsEntity>::sql()
{
    // createTables passes on the address of a member of this object, which therefore has to
    // outlive the call; a local copy would not.
    static const EntitySql s = table().generate();
    return s;
}

template <>
const Table<TrustedHashesEntity>& DBEntity<TrustedHashesEntity>::table()
{
    static const Table<TrustedHashesEntity> t = makeTrustedHashes();
    return t;
}
template <>
const EntitySql& DBEntity<TrustedHashesEntity>::sql()
{
    // The lambda lets the extra query be added to the generated statements before the result
    // becomes const. Ordering by TrustedHashID returns the rows of a hash in the order they were
    // inserted.
    static const EntitySql s = [] {
        EntitySql g = table().generate();
        g.selectByHash = g.selectAllWith(" WHERE Hash = ? ORDER BY TrustedHashID ASC;");
        return g;
    }();
    return s;
}

}  // namespace VL::DBAdapter::DBAdapterImpl
