/*
 * Runs the select, insert, update, delete and count statements of an entity type T, taking the SQL
 * texts and the column mapping from DBEntity<T>. prepareBound readies a statement and readRows
 * feeds its rows to a callback; lookupRows, lookupEntity and selectInt64 combine the two.
 * changeRows runs statements that return no rows, and writeEntity adds the binding of a record to
 * it. The select forms drop the DBCode, so a caller who must tell a failure from an empty result
 * needs the lookup forms. Change counts and new row ids belong to the connection `_db`, so they
 * are read right after the write.
 */
#pragma once
// The generic row operations of DBAdapter. Each prepares its one statement, binds, steps,
// finalises on every path and reports a failure with one log line before it returns its
// failure value; none retries.
#include <exception>
#include <type_traits>
#include <utility>

#include "VlAgentCommon/DBAdapter/inline/Fatal.h"
#include "VlAgentCommon/Enums/TypeName.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DBAdapter::DBAdapterImpl {

namespace OperationDetail {
inline void logReadException(const char* typeName, const std::exception& e)
{
    VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL, L"Exception on reading a '%S' from the DB: %S.",
           typeName, e.what());
}
inline void logBindException(const char* typeName, const std::exception& e)
{
    VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL, L"Exception on binding a '%S' to a DB statement: %S.",
           typeName, e.what());
}
}  // namespace OperationDetail

// Steps through the rows, at most `limit` of them (0: all); onRow(stmt) returns false to fail
// the read (the row result 100 is then reported). False on any failure, with the failure
// report written.
template <class T, class Reader>
bool DBAdapter::readRows(sqlite3_stmt* stmt, const char* operation, Reader&& onRow, std::size_t limit,
                         const wchar_t* readErrorText)
{
    // The limit is checked before stepping: with a limit of 1, one row is read and the function
    // returns true without ever seeing SQLITE_DONE. Further rows then go unnoticed.
    for (std::size_t read = 0; limit == 0 || read < limit; ++read) {
        const int rc = sqlite3_step(stmt);
        // Running out of rows is success, even when there were none.
        if (rc == SQLITE_DONE) {
            return true;
        }
        if (rc != SQLITE_ROW) {
            reportFailure(operation, VL::typeName<T>(), rc, false);
            return false;
        }
        bool ok = false;
        // Column conversion can throw, for instance on a text that is no form of an enum. The
        // exception is logged and becomes a failed read, which stops at that row.
        try {
            ok = onRow(stmt);
        } catch (const std::exception& e) {
            if (readErrorText) {
                VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL, readErrorText, e.what());
            } else {
                OperationDetail::logReadException(VL::typeName<T>(), e);
            }
            ok = false;
        }
        if (!ok) {
            reportFailure(operation, VL::typeName<T>(), SQLITE_ROW, false);
            return false;
        }
    }
    return true;
}

template <class T, class Binder>
DBCode DBAdapter::prepareBound(Statement& stmt, const char* operation, const char* sql, Binder&& bind)
{
    int rc = stmt.prepare(_db, sql, _statements);
    // SQLite compiles an empty text to SQLITE_OK with no statement, so both have to be checked
    // before binding. An operation whose SQL text is empty for this entity ends up here.
    if (rc == SQLITE_OK && stmt.get() != nullptr) {
        // The binder's result replaces rc, so a failed bind takes the same failure path as a
        // failed prepare.
        rc = bind(stmt.get());
    }
    if (rc == SQLITE_OK && stmt.get() != nullptr) {
        return DBCode::OK;
    }
    reportFailure(operation, VL::typeName<T>(), rc, rc == SQLITE_OK);
    // SQLITE_OK at this point means there was no statement, which is the adapter's own error; any
    // other code came from the prepare or the binder.
    return rc == SQLITE_OK ? DBCode::DBAdapterError : DBCode::SQLiteError;
}

template <class T, class Binder>
DBCode DBAdapter::lookupRows(std::vector<std::shared_ptr<T>>& rows, const char* operation, const char* sql,
                             Binder&& bind, std::size_t limit, const wchar_t* readErrorText)
{
    rows.clear();
    Statement stmt;
    const DBCode code = prepareBound<T>(stmt, operation, sql, bind);
    if (code != DBCode::OK) {
        return code;
    }
    const bool ok = readRows<T>(
        stmt.get(), operation,
        [&](sqlite3_stmt* s) {
            // A null record counts as a failed read, so callers never find null entries in `rows`.
            rows.push_back(DBEntity<T>::read(s));
            return rows.back() != nullptr;
        },
        limit, readErrorText);
    if (!ok) {
        // All or nothing: if the third row fails, the two already read are dropped as well.
        rows.clear();
        return DBCode::SQLiteError;
    }
    return DBCode::OK;
}

template <class T, class Binder>
std::vector<std::shared_ptr<T>> DBAdapter::selectRows(const char* operation, const char* sql, Binder&& bind,
                                                      std::size_t limit, const wchar_t* readErrorText)
{
    std::vector<std::shared_ptr<T>> rows;
    lookupRows<T>(rows, operation, sql, std::forward<Binder>(bind), limit, readErrorText);
    return rows;
}

template <class T, class Binder>
bool DBAdapter::selectInt64(const char* operation, const char* sql, Binder&& bind, std::int64_t& value,
                            const char* multipleRowsText)
{
    Statement stmt;
    if (prepareBound<T>(stmt, operation, sql, bind) != DBCode::OK) {
        return false;
    }
    bool seen = false;
    // With no row this returns true and leaves `value` untouched, so the caller must preset it. A
    // non-null multipleRowsText lifts the limit, so a second row is stepped to and is fatal; with
    // null, only the first row is read.
    return readRows<T>(
        stmt.get(), operation,
        [&](sqlite3_stmt* s) {
            VL_FATAL_UNLESS(!seen, multipleRowsText);
            seen = true;
            value = sqlite3_column_int64(s, 0);
            return true;
        },
        multipleRowsText != nullptr ? 0 : 1);
}

template <class T, class Binder>
int DBAdapter::changeRows(const char* operation, const char* sql, Binder&& bind)
{
    {
        // The inner block ends the statement's life before the change count is read.
        Statement stmt;
        if (prepareBound<T>(stmt, operation, sql, bind) != DBCode::OK) {
            return -1;
        }
        const int rc = sqlite3_step(stmt.get());
        // A statement that yields a row counts as a failure too, so only SQL without result rows
        // belongs here.
        if (rc != SQLITE_DONE) {
            reportFailure(operation, VL::typeName<T>(), rc, false);
            return -1;
        }
    }
    // Zero is a success that touched nothing, distinct from -1. Rows changed by triggers or
    // foreign key actions are not counted.
    return sqlite3_changes(_db);
}

template <class T, class Binder>
bool DBAdapter::writeEntity(const char* operation, const char* sql, Binder&& bindLead, const T& entity, int first,
                            const wchar_t* bindErrorText)
{
    // `bindLead` fills the parameters before `first`, then the record's columns follow from
    // `first` on. An insert has no lead and starts at 1; an update puts the key at 1 and starts at
    // 2.
    auto bindAll = [&](sqlite3_stmt* stmt) {
        const int rc = bindLead(stmt);
        if (rc != SQLITE_OK) {
            return rc;
        }
        try {
            return DBEntity<T>::bind(stmt, entity, first);
        } catch (const std::exception& e) {
            if (bindErrorText) {
                VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL, bindErrorText, e.what());
            } else {
                OperationDetail::logBindException(VL::typeName<T>(), e);
            }
            // Reported as a plain adapter error: nothing SQLite did failed.
            return SQLITE_ERROR;
        }
    };
    // Zero changed rows also gives true, so a caller that needs a row to have changed must check
    // the count itself.
    return changeRows<T>(operation, sql, bindAll) >= 0;
}

template <class T>
std::vector<std::shared_ptr<T>> DBAdapter::select()
{
    return selectRows<T>("VL::DBAdapter::DBAdapterImpl::DBAdapter::select", DBEntity<T>::sql().selectAll.c_str(),
                         bindNothing);
}

template <class T>
DBCode DBAdapter::lookupAll(std::vector<std::shared_ptr<T>>& rows)
{
    return lookupRows<T>(rows, "VL::DBAdapter::DBAdapterImpl::DBAdapter::select", DBEntity<T>::sql().selectAll.c_str(),
                         bindNothing);
}

template <class T>
std::vector<std::shared_ptr<T>> DBAdapter::selectFiltered(const std::wstring& userUUID)
{
    return selectRows<T>("VL::DBAdapter::DBAdapterImpl::DBAdapter::selectFiltered",
                         DBEntity<T>::sql().selectFiltered.c_str(),
                         [&](sqlite3_stmt* stmt) { return bindFilter(stmt, 1, userUUID); });
}

template <class T>
std::vector<std::shared_ptr<T>> DBAdapter::selectByHash(const std::wstring& hash)
{
    // The generated texts do not include selectByHash. For an entity whose sql() leaves it empty,
    // this reports a failure and returns an empty vector.
    return selectRows<T>("VL::DBAdapter::DBAdapterImpl::DBAdapter::selectByHash",
                         DBEntity<T>::sql().selectByHash.c_str(),
                         [&](sqlite3_stmt* stmt) { return bindFilter(stmt, 1, hash); });
}

template <class T>
DBCode DBAdapter::lookupEntity(const typename KeyOf<T>::type& key, std::shared_ptr<T>& out)
{
    static constexpr const char* op = "VL::DBAdapter::DBAdapterImpl::DBAdapter::selectEntity";
    // Cleared first, so `out` is null after a failure. DBCode::OK with a null `out` means that no
    // row has this key.
    out.reset();
    Statement stmt;
    const DBCode code = prepareBound<T>(stmt, op, DBEntity<T>::sql().selectByKey.c_str(),
                                        [&](sqlite3_stmt* s) { return bindFilter(s, 1, key); });
    if (code != DBCode::OK) {
        return code;
    }
    std::shared_ptr<T> found;
    // No limit is given, so the read goes on past the first row until SQLITE_DONE and a duplicate
    // key is noticed. `out` is set only after that.
    const bool ok = readRows<T>(stmt.get(), op, [&](sqlite3_stmt* s) {
        VL_FATAL_UNLESS(found == nullptr, "selectEntity tries to read multiple rows");
        found = DBEntity<T>::read(s);
        return found != nullptr;
    });
    if (!ok) {
        return DBCode::SQLiteError;
    }
    out = std::move(found);
    return DBCode::OK;
}

template <class T>
std::shared_ptr<T> DBAdapter::selectEntity(const typename KeyOf<T>::type& key)
{
    std::shared_ptr<T> out;
    lookupEntity<T>(key, out);
    return out;
}

template <class T>
typename KeyOf<T>::type DBAdapter::insertEntity(T& entity)
{
    constexpr bool intKeyed = std::is_same_v<typename KeyOf<T>::type, std::int64_t>;
    if constexpr (intKeyed) {
        // The generated insert text omits the integer key, so a preset id would not be stored and
        // would be overwritten below.
        VL_FATAL_UNLESS(KeyOf<T>::get(entity) == 0, "When inserting, the primary key must be empty (0).");
    }
    if (!writeEntity<T>("VL::DBAdapter::DBAdapterImpl::DBAdapter::insertEntity", DBEntity<T>::sql().insert.c_str(),
                        bindNothing, entity, 1)) {
        return KeyOf<T>::empty();
    }
    if constexpr (intKeyed) {
        // Must directly follow the insert, since a later insert on the same connection replaces
        // this id. Storing it in the entity makes the record ready for updateEntity, while
        // inserting the same object again is fatal.
        const std::int64_t id = sqlite3_last_insert_rowid(_db);
        KeyOf<T>::set(entity, id);
        return id;
    } else {
        // A text key is one of the bound columns, so the entity already holds it.
        return KeyOf<T>::get(entity);
    }
}

template <class T>
DBCode DBAdapter::updateEntity(const T& entity)
{
    const bool written = writeEntity<T>(
        "VL::DBAdapter::DBAdapterImpl::DBAdapter::updateEntity", DBEntity<T>::sql().update.c_str(),
        [&](sqlite3_stmt* stmt) {
            // Matches the generated text "SET ... = ?2, ... WHERE key = ?1". A text key needs no
            // lead because it is bound among the columns from 2 on; generate() writes no update
            // text for such tables.
            if constexpr (std::is_same_v<typename KeyOf<T>::type, std::int64_t>) {
                return bindFilter(stmt, 1, KeyOf<T>::get(entity));
            } else {
                return SQLITE_OK;
            }
        },
        entity, 2);
    if (!written) {
        return failureCode();
    }
    const int changes = sqlite3_changes(_db);
    VL_FATAL_UNLESS(changes <= 1, "Updating by 'key' produced multiple changes");
    // SQLite counts a matched row even if its values stay the same, so 0 means that no row has
    // this key.
    return changes == 1 ? DBCode::OK : DBCode::DBAdapterError;
}

template <class T>
int DBAdapter::deleteFiltered(const typename FilterOf<T>::type& filter)
{
    // Returns the number of deleted rows: 0 when nothing matched, -1 on failure.
    return changeRows<T>("VL::DBAdapter::DBAdapterImpl::DBAdapter::deleteFiltered",
                         DBEntity<T>::sql().deleteFiltered.c_str(),
                         [&](sqlite3_stmt* stmt) { return bindFilter(stmt, 1, filter); });
}

template <class T>
int DBAdapter::deleteAll()
{
    return changeRows<T>("VL::DBAdapter::DBAdapterImpl::DBAdapter::deleteAll", DBEntity<T>::sql().deleteAll.c_str(),
                         bindNothing);
}

template <class T>
int DBAdapter::countAll()
{
    // Negative until a row is read, so a missing row cannot pass for a count of 0.
    std::int64_t count = -1;
    if (!selectInt64<T>("VL::DBAdapter::DBAdapterImpl::DBAdapter::countAll", DBEntity<T>::sql().countAll.c_str(),
                        bindNothing, count, "countAll tries to read multiple rows")) {
        return -1;
    }
    return static_cast<int>(count);
}

}  // namespace VL::DBAdapter::DBAdapterImpl
