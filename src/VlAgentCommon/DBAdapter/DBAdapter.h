#pragma once
// One connection to one encrypted database file. It opens the file with the database key, sets
// the connection's pragmas, runs transactions, VACUUM and checkpoints, executes statement
// texts, and offers the generic row operations of the entity records (select, selectEntity,
// selectFiltered, selectByHash, insertEntity, updateEntity, deleteFiltered, deleteAll,
// countAll). Failures are DBCode results plus a log line; misuse of the calling order is fatal.
//
// Not locked: the library runs serialized, so readers of one version may share a connection;
// the writer connection belongs to the thread holding the store's write slot.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "VlAgentCommon/DBAdapter/DBEntity.h"
#include "VlAgentCommon/DBAdapter/inline/Statement.h"
#include "VlAgentCommon/Enums/Enums.h"

class Logger;

namespace VL::DBAdapter::DBAdapterImpl {

using VL::Enums::DBCode;

class DBAdapter {
public:
    explicit DBAdapter(Logger* logger);
    ~DBAdapter();
    DBAdapter(const DBAdapter&) = delete;
    DBAdapter& operator=(const DBAdapter&) = delete;

    DBCode initialize(const std::wstring& dbFilePath);
    void terminate();
    DBCode beginTransaction(bool immediate);
    DBCode commitTransaction();
    DBCode rollbackTransaction();
    DBCode rebuild();
    DBCode checkpoint(int& walFrames, int& checkpointedFrames);
    DBCode execute(const char* sql, bool logFailure);
    DBCode openDB(const std::wstring& dbFilePath, const std::string& key);
    DBCode closeDB();
    std::wstring lastErrorMessage() const;

    bool isInitialized() const { return _initialized.load(); }
    // SQLite's own word: a failed COMMIT, a full disk or an I/O error may have ended (or kept)
    // the transaction whatever the caller believes.
    bool isInTransaction() const { return _db != nullptr && sqlite3_get_autocommit(_db) == 0; }
    const std::wstring& dbFilePath() const { return _dbFilePath; }
    sqlite3* handle() const { return _db; }
    // The SQLite result of the step that made the last initialize fail (0 after a success):
    // lets the store tell a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB) from a busy, locked,
    // read-only, full or unreadable one.
    int lastOpenResult() const { return _lastOpenResult; }
    bool lastOpenFailureIsCorruption() const;
    // After a failed statement: the connection's error is the file's, not the statement's (a
    // full disk, an I/O error, a busy, locked or read-only file, no memory).
    bool lastFailureIsTransient() const;

    // --- generic row operations (inline/DBAdapterOperations.h) ---
    template <class T>
    std::vector<std::shared_ptr<T>> select();
    template <class T>
    std::shared_ptr<T> selectEntity(const typename KeyOf<T>::type& key);
    // As selectEntity, but tells a missing row (OK, null) from a failed read (not OK).
    template <class T>
    DBCode lookupEntity(const typename KeyOf<T>::type& key, std::shared_ptr<T>& out);
    // As select, but tells an empty table (OK) from a failed read (not OK, no rows).
    template <class T>
    DBCode lookupAll(std::vector<std::shared_ptr<T>>& rows);
    template <class T>
    std::vector<std::shared_ptr<T>> selectFiltered(const std::wstring& userUUID);
    template <class T>
    std::vector<std::shared_ptr<T>> selectByHash(const std::wstring& hash);
    // The new key (row id, or the hash for the text-keyed scan records), also written into an
    // integer key; the empty key on failure.
    template <class T>
    typename KeyOf<T>::type insertEntity(T& entity);
    template <class T>
    DBCode updateEntity(const T& entity);
    template <class T>
    int deleteFiltered(const typename FilterOf<T>::type& filter);
    template <class T>
    int deleteAll();
    template <class T>
    int countAll();

    // The three failure texts of a statement operation (not meant / misuse / adapter error).
    void reportFailure(const char* operation, const char* typeName, int result, bool noStatement) const;
    // Bound text or 64-bit filter.
    static int bindFilter(sqlite3_stmt* stmt, int index, const std::wstring& value);
    static int bindFilter(sqlite3_stmt* stmt, int index, std::int64_t value);

protected:
    // Fatal "Misused!" unless initialized and inside a transaction.
    void requireOpenTransaction() const;
    // After a failed operation: SQLiteError when the connection shows an error, else DBAdapterError.
    DBCode failureCode() const;
    // Runs the CREATE texts in order inside the open transaction; the first failure's code.
    DBCode createTablesFrom(std::initializer_list<const std::string*> texts);

    // Prepares `sql` and lets bind(stmt) bind its parameters (returning an SQLite result): OK
    // when the statement is ready to step, DBAdapterError for a text that holds no statement
    // (the operation is not meant for T), SQLiteError when SQLite failed; failures reported.
    template <class T, class Binder>
    DBCode prepareBound(Statement& stmt, const char* operation, const char* sql, Binder&& bind);
    // Reads at most `limit` rows (0: all) of a prepared and bound `sql`. Empty, with the failure
    // reported, when any step fails. A reader that throws is logged with `readErrorText` (one
    // %S: the exception's text) when given, else with the generic text.
    template <class T, class Binder>
    std::vector<std::shared_ptr<T>> selectRows(const char* operation, const char* sql, Binder&& bind,
                                               std::size_t limit = 0, const wchar_t* readErrorText = nullptr);
    // As selectRows, but tells no rows (OK) from a failed read (not OK, no rows).
    template <class T, class Binder>
    DBCode lookupRows(std::vector<std::shared_ptr<T>>& rows, const char* operation, const char* sql, Binder&& bind,
                      std::size_t limit = 0, const wchar_t* readErrorText = nullptr);
    // Reads column 0 of the first row into `value` (left as it is when there is none). With
    // `multipleRowsText` every row is stepped through and a second one is that fatal assertion.
    template <class T, class Binder>
    bool selectInt64(const char* operation, const char* sql, Binder&& bind, std::int64_t& value,
                     const char* multipleRowsText = nullptr);
    // Runs one row-changing statement; the rows changed, or -1 with the failure reported.
    template <class T, class Binder>
    int changeRows(const char* operation, const char* sql, Binder&& bind);
    // Runs one statement that writes an entity: bindLead(stmt) binds the parameters before the
    // entity's columns, which follow from parameter `first`. A binder that throws is logged with
    // `bindErrorText` (one %S) when given, else with the generic text. False, with the failure
    // reported, when any step fails.
    template <class T, class Binder>
    bool writeEntity(const char* operation, const char* sql, Binder&& bindLead, const T& entity, int first,
                     const wchar_t* bindErrorText = nullptr);
    static int bindNothing(sqlite3_stmt*) { return SQLITE_OK; }

    Logger* _logger;
    std::wstring _dbFilePath;
    sqlite3* _db = nullptr;
    std::atomic<bool> _initialized{false};
    // A transaction was begun through this class and not yet committed or rolled back by it:
    // only tells misuse (a commit without a begin) from a transaction SQLite ended on its own.
    bool _begun = false;
    int _lastOpenResult = 0;
    // Statements of the row operations, kept while the connection is open.
    StatementCache _statements;

private:
    // sqlite3_open16 of the file into _db; SQLiteError (logged, nothing left open) on failure.
    DBCode openFile(const std::wstring& dbFilePath);
    // Keys the fresh connection with the file's derived key (DerivedKeyCache), its salt read
    // through SQLite's own descriptor. False when the file has no salt yet (the connection is
    // left unkeyed) or the key did not read the file (then forgotten and the connection closed).
    bool useDerivedKey(const std::string& passphrase);
    // WAL, UTF-16, no automatic checkpoint; the first failure closes the connection.
    DBCode setConnectionPragmas();

    template <class T, class Reader>
    bool readRows(sqlite3_stmt* stmt, const char* operation, Reader&& onRow, std::size_t limit = 0,
                  const wchar_t* readErrorText = nullptr);
};

}  // namespace VL::DBAdapter::DBAdapterImpl

#include "VlAgentCommon/DBAdapter/inline/DBAdapterOperations.h"
