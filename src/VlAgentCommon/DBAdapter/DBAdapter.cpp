#include "VlAgentCommon/DBAdapter/DBAdapter.h"

#include <filesystem>
#include <string>

#include "VlAgentCommon/DBAdapter/DatabaseKey.h"
#include "VlAgentCommon/DBAdapter/DerivedKeyCache.h"
#include "VlAgentCommon/DBAdapter/inline/Fatal.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::DBAdapter::DBAdapterImpl {

using VL::Enums::LogLevel;

namespace {

// Compares whole result codes. SQLite returns extended codes only on a connection that has them
// enabled; otherwise the busy variants arrive as plain SQLITE_BUSY.
bool isBusy(int rc)
{
    return rc == SQLITE_BUSY || rc == SQLITE_BUSY_RECOVERY;
}

const std::string kKdfIterPragma = "PRAGMA kdf_iter = " + std::to_string(VL::DBAdapter::kKdfIterations) + ";";

std::wstring narrowToWide(const char* text)
{
    return text != nullptr ? fromUtf8(text) : std::wstring();
}

}  // namespace

DBAdapter::DBAdapter(Logger* logger) : _logger(logger) {}

// Logging and terminate may throw, and an exception leaving a destructor would end the process, so
// both are inside the try.
DBAdapter::~DBAdapter()
{
    if (_initialized.load()) {
        try {
            VL_LOG(LogLevel::WARN, LogCategory::GENERAL,
                   L"Tried to destory a DBAdapter, which is not terminated; db file '%s'", _dbFilePath);
            terminate();
        } catch (...) {
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"Exception cought in ~DBAdapter");
        }
    }
}

DBCode DBAdapter::initialize(const std::wstring& dbFilePath)
{
    VL_FATAL_UNLESS(!_initialized.load(), "Misused!");
    if (dbFilePath.empty()) {
        return DBCode::BadInput;
    }
    _dbFilePath = dbFilePath;
    // Reset first, so that a failure before SQLite is reached, such as a missing key, is not taken
    // for the corruption of an earlier attempt.
    _lastOpenResult = 0;
    const VL::DBAdapter::DatabaseKey key = VL::DBAdapter::obtainDatabaseKey(std::filesystem::path(toUtf8(dbFilePath)));
    if (key.status != VL::DBAdapter::DatabaseKey::Status::Ok) {
        // A withheld key has its own ERROR line, naming the files.
        if (key.status == VL::DBAdapter::DatabaseKey::Status::Unusable) {
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                   L"DBAdapter couldn't obtain the database key for db file '%s'", _dbFilePath);
        }
        return DBCode::DBAdapterError;
    }
    const DBCode code = openDB(dbFilePath, key.passphrase);
    if (code == DBCode::OK) {
        _initialized.store(true);
    }
    return code;
}

// An empty key skips keying. Otherwise useDerivedKey leaves one of three states: keyed and
// readable; still open but unkeyed, so the passphrase goes to the same handle; or closed after a
// key that did not work, so the file is opened again.
DBCode DBAdapter::openDB(const std::wstring& dbFilePath, const std::string& key)
{
    DBCode code = openFile(dbFilePath);
    if (code != DBCode::OK || key.empty()) {
        return code == DBCode::OK ? setConnectionPragmas() : code;
    }
    if (useDerivedKey(key)) {
        return setConnectionPragmas();
    }
    if (_db == nullptr) {
        // The derived key did not fit: a fresh handle for the passphrase.
        code = openFile(dbFilePath);
        if (code != DBCode::OK) {
            return code;
        }
    }
    // Does not test the passphrase: a wrong one shows on the first read, in setConnectionPragmas.
    const int rc = sqlite3_key(_db, key.data(), static_cast<int>(key.size()));
    if (rc != SQLITE_OK) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
               L"DBAdapter couldn't use the key for db file '%s'; sqlite error code: %d", dbFilePath, rc);
        _lastOpenResult = rc;
        closeDB();
        return DBCode::SQLiteError;
    }
    // Belongs between sqlite3_key and the first read, because SQLCipher derives the key on first
    // access with the iteration count set by then.
    code = execute(kKdfIterPragma.c_str(), false);
    if (code != DBCode::OK) {
        // Read before closeDB, which leaves no handle to ask.
        _lastOpenResult = sqlite3_errcode(_db);
        closeDB();
        return code;
    }
    return setConnectionPragmas();
}

DBCode DBAdapter::openFile(const std::wstring& dbFilePath)
{
    const std::u16string path = toUtf16(dbFilePath);
    // Creates a missing file. The content is not examined yet, so a damaged file can still give
    // SQLITE_OK here.
    const int rc = sqlite3_open16(path.c_str(), &_db);
    if (rc == SQLITE_OK) {
        return DBCode::OK;
    }
    VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"DBAdapter couldn't open db file '%s'; sqlite error code: %d",
           dbFilePath, rc);
    _lastOpenResult = rc;
    // sqlite3_open16 hands out a handle even on failure; it must still be closed.
    if (_db != nullptr) {
        sqlite3_close_v2(_db);
        _db = nullptr;
    }
    return DBCode::SQLiteError;
}

bool DBAdapter::useDerivedKey(const std::string& passphrase)
{
    // Through SQLite's own descriptor: closing a second one of this file would drop the locks
    // of every connection of this process.
    sqlite3_file* file = nullptr;
    // SQLCipher keeps the salt unencrypted at the start of the file, so it can be read before a
    // key is set. xRead reports a file shorter than the salt as an error, which counts as no salt.
    VL::DBAdapter::DerivedKeyCache::Salt salt{};
    if (sqlite3_file_control(_db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr ||
        file->pMethods->xRead(file, salt.data(), static_cast<int>(salt.size()), 0) != SQLITE_OK) {
        return false;  // a new file: SQLCipher makes its salt with the passphrase
    }
    VL::DBAdapter::DerivedKeyCache& keys = VL::DBAdapter::DerivedKeyCache::instance();
    const std::string name = toUtf8(_dbFilePath);
    const std::string raw = keys.rawKey(passphrase, name, salt);
    if (raw.empty()) {
        return false;
    }
    // A key that does not fit the file shows on the first read; the passphrase then reports
    // what is wrong.
    if (sqlite3_key(_db, raw.data(), static_cast<int>(raw.size())) == SQLITE_OK &&
        execute("SELECT count(*) FROM sqlite_master;", false) == DBCode::OK) {
        return true;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL,
           L"The derived key did not open db file '%s'; it is opened with the passphrase.", _dbFilePath);
    // Any failed read leads here, a busy file as well as a wrong key. The handle has been keyed
    // already, so it is closed, and openDB sees from the null _db that it needs another.
    keys.forget(passphrase, name);
    closeDB();
    return false;
}

// WAL mode is stored in the file, while wal_autocheckpoint holds for this connection only. With it
// at 0, commits leave the WAL growing until checkpoint() runs or the last connection closes.
DBCode DBAdapter::setConnectionPragmas()
{
    for (const char* pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA encoding = \"UTF-16\";",
                               "PRAGMA wal_autocheckpoint = 0;"}) {
        const DBCode code = execute(pragma, true);
        if (code != DBCode::OK) {
            _lastOpenResult = sqlite3_errcode(_db);
            closeDB();
            return code;
        }
    }
    return DBCode::OK;
}

bool DBAdapter::lastOpenFailureIsCorruption() const
{
    // The low byte is the primary code: SQLITE_CORRUPT_VTAB, 267, gives 11, which is
    // SQLITE_CORRUPT. SQLITE_NOTADB also covers a key that does not fit the file.
    const int primary = _lastOpenResult & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Ask before another call on the connection replaces its error. Without a connection the answer is
// true, so the statement is not blamed; a constraint or syntax error gives false.
bool DBAdapter::lastFailureIsTransient() const
{
    if (_db == nullptr) {
        return true;
    }
    switch (sqlite3_errcode(_db) & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
        return true;
    default:
        return false;
    }
}

// Leaves _db null on every path, whatever the result; openDB relies on this to know when to open
// the file again.
DBCode DBAdapter::closeDB()
{
    if (_db == nullptr) {
        return DBCode::OK;
    }
    // Cached statements must go first: sqlite3_close refuses with SQLITE_BUSY while a prepared
    // statement is left.
    _statements.clear();
    const int rc = sqlite3_close(_db);
    if (rc == SQLITE_OK) {
        _db = nullptr;
        return DBCode::OK;
    }
    VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
           L"DBAdapter couldn't close DB with sqlite3_close. error: '%s'; error code: %d; DB file: '%s'",
           lastErrorMessage(), rc, _dbFilePath);
    if (!isBusy(rc)) {
        // The handle is abandoned; nothing else can be done with it.
        _db = nullptr;
        return DBCode::SQLiteError;
    }
    // A statement held elsewhere still uses this connection. sqlite3_close_v2 gives the handle up
    // now and lets SQLite free it after the last statement is finalized.
    const int rc2 = sqlite3_close_v2(_db);
    if (rc2 == SQLITE_OK) {
        VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL,
               L"DB is now a zombie. It will be closed when all prepeared statements are finalized.");
        _db = nullptr;
        return DBCode::OK;
    }
    VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
           L"DBAdapter couldn't close DB also with sqlite3_close_v2. error: '%s'; error code: %d; DB file: '%s'",
           lastErrorMessage(), rc2, _dbFilePath);
    _db = nullptr;
    return DBCode::SQLiteError;
}

// Rolls an open transaction back before closing. A failed rollback or close does not stop it: the
// handle is gone either way, so _initialized is cleared too.
void DBAdapter::terminate()
{
    if (!_initialized.load()) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"DBAdapter is not initialized but somebody wants to terminate it.");
        return;
    }
    if (isInTransaction()) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL,
               L"Tried to terminate a DB connection with unfinished transaction; db file '%s'", _dbFilePath);
        const DBCode code = rollbackTransaction();
        VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Rollback returned: %s", VL::Enums::toWString(code));
    }
    // Closing ends whatever transaction is still open.
    _begun = false;
    closeDB();
    _initialized.store(false);
}

// The text may hold several statements; sqlite3_exec stops at the first that fails. Result rows
// are dropped, as there is no callback. Pass false for logFailure where a failure is expected, as
// when trying the derived key.
DBCode DBAdapter::execute(const char* sql, bool logFailure)
{
    char* error = nullptr;
    const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, &error);
    if (rc == SQLITE_OK) {
        return DBCode::OK;
    }
    if (logFailure) {
        const LogLevel level = isBusy(rc) ? LogLevel::INFO : LogLevel::ERROR;
        VL_LOG(level, LogCategory::GENERAL,
               L"DBAdapter couldn't execute a statement. sql: '%S'; error: '%S'; error code: %d; DB file: '%s'", sql,
               error != nullptr ? error : "", rc, _dbFilePath);
    }
    // SQLite allocated the text, so it is freed even when nothing was logged; null is allowed.
    sqlite3_free(error);
    return isBusy(rc) ? DBCode::TryAgain : DBCode::SQLiteError;
}

DBCode DBAdapter::beginTransaction(bool immediate)
{
    VL_FATAL_UNLESS(_initialized.load() && !isInTransaction(), "Misused!");
    // A plain BEGIN takes no snapshot until the first read, so the SELECT fixes the version this
    // transaction sees. IMMEDIATE takes the write lock at once, so a competing writer shows here
    // and not at a later statement.
    const DBCode code = execute(immediate ? "BEGIN IMMEDIATE;" : "BEGIN; SELECT 0 FROM SQLITE_MASTER LIMIT 1;", true);
    if (code == DBCode::OK) {
        _begun = true;
    } else if (isInTransaction()) {
        // BEGIN went through but the snapshot read did not: leave no half-open transaction.
        execute("ROLLBACK;", false);
    }
    return code;
}

DBCode DBAdapter::commitTransaction()
{
    VL_FATAL_UNLESS(_begun || isInTransaction(), "Misused!");
    if (!isInTransaction()) {
        // A full disk or an I/O error made SQLite roll the whole transaction back.
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
               L"DBAdapter has no transaction to commit on db file '%s': the database rolled it back after an "
               L"earlier failure.",
               _dbFilePath);
        // _begun stays true here and after a failed COMMIT, so the rollbackTransaction that
        // follows passes its misuse check.
        return DBCode::SQLiteError;
    }
    // A failed COMMIT may have ended the transaction or left it open (SQLite knows which); the
    // caller rolls back either way.
    const DBCode code = execute("COMMIT;", true);
    if (code == DBCode::OK) {
        _begun = false;
    }
    return code;
}

DBCode DBAdapter::rollbackTransaction()
{
    VL_FATAL_UNLESS(_begun || isInTransaction(), "Misused!");
    if (!isInTransaction()) {
        // Already rolled back by the database: what was asked for is done.
        _begun = false;
        return DBCode::OK;
    }
    const DBCode code = execute("ROLLBACK;", true);
    // After a failed ROLLBACK the transaction may be open or gone, so SQLite is asked instead of
    // assuming either.
    _begun = isInTransaction();
    return code;
}

DBCode DBAdapter::rebuild()
{
    // SQLite refuses VACUUM inside a transaction.
    VL_FATAL_UNLESS(_initialized.load() && !isInTransaction(), "Misused!");
    return execute("VACUUM;", true);
}

DBCode DBAdapter::checkpoint(int& walFrames, int& checkpointedFrames)
{
    VL_FATAL_UNLESS(_initialized.load() && !isInTransaction(), "Misused!");
    walFrames = -1;
    checkpointedFrames = -1;
    // PASSIVE copies what it can without waiting for readers or writers, so OK does not mean all
    // was copied: 100 and 60 leave 40 frames in the WAL. Both counts stay -1 when SQLite supplies
    // none.
    const int rc = sqlite3_wal_checkpoint_v2(_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &walFrames, &checkpointedFrames);
    if (rc == SQLITE_OK) {
        return DBCode::OK;
    }
    return isBusy(rc) ? DBCode::TryAgain : DBCode::SQLiteError;
}

std::wstring DBAdapter::lastErrorMessage() const
{
    if (_db == nullptr) {
        return {};
    }
    const void* message = sqlite3_errmsg16(_db);
    if (message == nullptr) {
        return {};
    }
    // The text belongs to SQLite and may change with the next call on the connection, so it is
    // copied; its length is counted in 16-bit units.
    const char16_t* units = static_cast<const char16_t*>(message);
    return fromUtf16(units, std::char_traits<char16_t>::length(units));
}

void DBAdapter::requireOpenTransaction() const
{
    VL_FATAL_UNLESS(_initialized.load() && isInTransaction(), "Misused!");
}

// When our own code stopped the operation, for instance a reader that threw, the connection may
// show no error, which gives DBAdapterError. Call it before other SQLite calls change that error.
DBCode DBAdapter::failureCode() const
{
    return sqlite3_errcode(_db) != SQLITE_OK ? DBCode::SQLiteError : DBCode::DBAdapterError;
}

// Tables created before a failure stay in the open transaction; undoing them is left to the
// caller's rollback.
DBCode DBAdapter::createTablesFrom(std::initializer_list<const std::string*> texts)
{
    requireOpenTransaction();
    for (const std::string* text : texts) {
        const DBCode code = execute(text->c_str(), true);
        if (code != DBCode::OK) {
            return code;
        }
    }
    return DBCode::OK;
}

void DBAdapter::reportFailure(const char* operation, const char* typeName, int result, bool noStatement) const
{
    if (noStatement) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"DB operation '%s' is by design not intended to be used with '%S'",
               narrowToWide(operation), typeName);
        return;
    }
    const int extended = _db != nullptr ? sqlite3_extended_errcode(_db) : 0;
    // Misuse with no error on the connection means SQLite turned the call down without recording
    // why, so the general text below would have nothing to show.
    if (result == SQLITE_MISUSE && extended == 0) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"DBAdapter error: a sqlite function was misused! Template type: '%S'",
               typeName);
        return;
    }
    VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
           L"DBAdapter error (may be overwritten by another thread): err code '%d': '%s'. Template type: '%S'", extended,
           lastErrorMessage(), typeName);
}

// The overloads let a row operation bind its filter without knowing whether the type is text or
// integer.
int DBAdapter::bindFilter(sqlite3_stmt* stmt, int index, const std::wstring& value)
{
    return Values::bindText(stmt, index, value);
}

int DBAdapter::bindFilter(sqlite3_stmt* stmt, int index, std::int64_t value)
{
    return Values::bindInt64(stmt, index, value);
}

}  // namespace VL::DBAdapter::DBAdapterImpl
