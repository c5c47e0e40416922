/*
 * Runs one database file through its life: open, read by version, write, terminate. A write goes
 * startWriting, the changing calls, commit, finishWriting; commit makes the next reader connection
 * current, and the old one closes once its last reader has released it. The store's slot in
 * StoreLock is held from startWriting to the end of finishWriting and also by terminate, which
 * keeps the writer connection with one thread, while _mutex guards the version maps and counts.
 * _state carries the phase, and many calls made in the wrong phase end in fatal, which aborts the
 * process.
 */
#pragma once
// Member definitions of StoreImplementation.
#include "VlAgentCommon/Store/inline/StoreImplementation.h"

#include "Platform/Clock/Clock.h"

namespace VL::Store::StoreImpl {

using VL::Enums::LogLevel;

template <class A>
StoreImplementation<A>::StoreImplementation(Logger* logger, StoreLock* storeLock, const std::wstring& dbFilePath,
                                            StoreTimings timings)
    : _dbFilePath(dbFilePath), _logger(logger), _storeLock(storeLock), _timings(timings), _writer(logger)
{
    VL_STORE_LOG(LogLevel::DEBUG, L"StoreImplementation object of type '%S' was created with DB file '%s'",
           VL::typeName<A>(), _dbFilePath);
}

// The catch stops exceptions only. If terminate meets a broken rule, such as this thread still
// holding the store's slot, fatal aborts the process and no handler runs.
template <class A>
StoreImplementation<A>::~StoreImplementation()
{
    try {
        VL_STORE_LOG(LogLevel::DEBUG, L"StoreImplementation object of type '%S' with DB file '%s' is about to be detroyed.", VL::typeName<A>(),
               _dbFilePath);
        if (initializedAndNotTerminating()) {
            VL_STORE_LOG(LogLevel::DEBUG, L"Calling terminate in destructor.");
            terminate();
        }
    } catch (...) {
        VL_STORE_LOG(LogLevel::WARN, L"Exception in destructor.");
    }
    // A default that outlived its store would hand out a dangling pointer.
    std::lock_guard<std::mutex> lock(defaultSlotMutex());
    if (defaultSlot() == this) {
        defaultSlot() = nullptr;
    }
}

template <class A>
bool StoreImplementation<A>::initializedAndNotTerminating() const
{
    const std::uint32_t s = _state.load();
    return (s & Initialized) != 0 && (s & Terminated) == 0;
}

template <class A>
void StoreImplementation<A>::fatalWithState(const char* method, int line, const char* text) const
{
    fatal(method, line, std::string(text) + std::to_string(_state.load()));
}

// Does not return. Building the text and logging may throw, for example for lack of memory, so an
// exception falls back to a fixed string and abort is reached either way.
template <class A>
void StoreImplementation<A>::fatal(const char* method, int line, const std::string& text)
{
    try {
        const std::wstring function = functionText(method);
        Logger::instance().LogPlain(LogLevel::ERROR, kStoreSourceFile, function.c_str(), line, L"Assertion failed: %s",
                                    fromUtf8(text));
        const std::string console = "ERROR[" + toUtf8(kStoreSourceFile) + ", " + toUtf8(function) + ":" +
                                    std::to_string(line) + "]: " + text + "\n";
        std::fputs(console.c_str(), stderr);
        std::fflush(stderr);
    } catch (...) {
        std::fputs("ERROR: assertion failed\n", stderr);
    }
    std::abort();
}

template <class A>
std::wstring StoreImplementation<A>::functionText(const char* method)
{
    return L"VL::Store::StoreImpl::StoreImplementation<" + toWide(VL::typeName<A>()) + L">::" + toWide(method);
}

template <class A>
void StoreImplementation<A>::logNoWriteLock(LogLevel level, const char* method) const
{
    VL_STORE_LOG_AS(method, level, L"The Store ('%S' with file '%s') couldn't get a write lock. Most probably, the same thread has already a "
           L"lock to one of the stores. Monopolizing stores is not allowed!",
           VL::typeName<A>(), _dbFilePath);
}

template <class A>
std::size_t StoreImplementation<A>::liveVersions() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _readerConnections.size();
}

// --- opening ----------------------------------------------------------------------------------

template <class A>
bool StoreImplementation<A>::initialize()
{
    // Any failure returned from here leaves _state at 0, so the call may be repeated; after
    // success a second call is fatal until terminate has set _state back to 0.
    VL_STORE_LOG(LogLevel::INFO, L"Store is about to be initialized");
    VL_STORE_FATAL_UNLESS(_state.load() == 0, "The Store must be initialized exactly once!");
    if (!initDB()) {
        return false;
    }
    {
        // Readers left over from an earlier termination keep their numbers.
        std::lock_guard<std::mutex> lock(_mutex);
        // With version 7 left over, counting resumes at 7 and the first new version is 8; starting
        // at 0 could reach a number whose connection is still in the map.
        _currentVersion = _readerConnections.empty() ? 0 : static_cast<std::int32_t>(_readerConnections.rbegin()->first);
    }
    _identity = nextStoreIdentity();
    // Must come before setVersion, which publishes into _tableChanges: after clear, the first
    // version counts as a change of every table.
    _tableChanges.clear();
    if (setVersion(getDBAdapterForReading()) == 0) {
        VL_STORE_LOG(LogLevel::ERROR, L"The Store couldn't publish its first version ('%S', '%s').",
               VL::typeName<A>(), _dbFilePath);
        _writer.terminate();
        return false;
    }
    // Set last: reading and writing calls abort until this bit is there, and by then the first
    // version has its connection.
    _state = Initialized;
    return true;
}

// Repeats only on TryAgain. maxTries 0 waits without limit; maxTries 3 makes three attempts with
// two pauses and then returns the third TryAgain. Other codes come back at once.
template <class A>
DBCode StoreImplementation<A>::beginWriteRetryingBusy(int maxTries)
{
    for (int attempt = 1;; ++attempt) {
        const DBCode code = _writer.beginTransaction(true);
        if (code != DBCode::TryAgain || (maxTries > 0 && attempt >= maxTries)) {
            return code;
        }
        std::this_thread::sleep_for(_timings.busyRetryPause);
    }
}

template <class A>
bool StoreImplementation<A>::initDB()
{
    int sqliteFailures = 0;
    int busyTries = 0;
    bool backedUp = false;
    for (;;) {
        const DBCode code = _writer.initialize(_dbFilePath);
        if (code == DBCode::OK) {
            break;
        }
        // Once the busy tries are used up, TryAgain falls through to the next test and ends in
        // false, so a locked file is not taken for a damaged one.
        if (code == DBCode::TryAgain && ++busyTries < _timings.openBusyTries) {
            std::this_thread::sleep_for(_timings.busyRetryPause);
            continue;
        }
        if (code != DBCode::SQLiteError) {
            return false;
        }
        if (backedUp) {
            VL_STORE_LOG(LogLevel::ERROR, L"Initializing is still not possible! We give up!");
            return false;
        }
        if (++sqliteFailures < 3) {
            VL_STORE_LOG(LogLevel::WARN, L"Cannot initialize DB! Will sleep for a while and try again.");
            std::this_thread::sleep_for(_timings.openRetryPause);
            continue;
        }
        // Only a file the library calls damaged is moved aside; a locked, read-only, full or
        // unreadable file keeps its data and the failure is reported.
        if (!_writer.lastOpenFailureIsCorruption()) {
            VL_STORE_LOG(LogLevel::ERROR, L"Cannot initialize DB! The DB file '%s' cannot be opened (sqlite error code: %d); it is not "
                   L"damaged and is left in place.",
                   _dbFilePath, _writer.lastOpenResult());
            return false;
        }
        VL_STORE_LOG(LogLevel::ERROR, L"Cannot initialize DB! The DB is probably corrupted. Trying to backup the old files and start with empty "
               L"DB!");
        backupCorruptedFiles(_dbFilePath, functionText("backupCorruptedDB"));
        // From here on the next SQLiteError ends the loop, so files are moved aside at most once
        // per call.
        backedUp = true;
    }
    if (beginWriteRetryingBusy(_timings.openBusyTries) != DBCode::OK) {
        _writer.terminate();
        return false;
    }
    // Tables are created and committed in one transaction, so a failure leaves no half-made
    // schema. The rollback is asked for only while a transaction is open, since the database may
    // already have ended it.
    if (_writer.createTables() != DBCode::OK || _writer.commitTransaction() != DBCode::OK) {
        if (_writer.isInTransaction()) {
            _writer.rollbackTransaction();
        }
        _writer.terminate();
        return false;
    }
    return true;
}

template <class A>
std::unique_ptr<A> StoreImplementation<A>::getDBAdapterForReading()
{
    auto connection = std::make_unique<A>(_logger);
    if (connection->initialize(_dbFilePath) != DBCode::OK) {
        return nullptr;
    }
    return connection;
}

template <class A>
void StoreImplementation<A>::closeConnection(A& connection)
{
    if (connection.isInTransaction()) {
        connection.rollbackTransaction();
    }
    if (connection.isInitialized()) {
        connection.terminate();
    }
}

// --- versions ---------------------------------------------------------------------------------

template <class A>
std::uint32_t StoreImplementation<A>::setVersion(std::unique_ptr<A> connection)
{
    std::lock_guard<std::mutex> lock(_mutex);
    VL_STORE_LOG(LogLevel::DEBUG, L"about to set version %u", static_cast<std::uint32_t>(_currentVersion.load()) + 1);
    return setVersionWithoutLock(std::move(connection));
}

template <class A>
std::uint32_t StoreImplementation<A>::setVersionWithoutLock(std::unique_ptr<A> connection)
{
    // Needs _mutex. Both failure returns come before any map, stamp or _currentVersion changes, so
    // the old version stays usable; 0 can mean failure because real numbers start at 1.
    const std::uint32_t next = static_cast<std::uint32_t>(_currentVersion.load()) + 1;
    if (connection == nullptr) {
        return 0;
    }
    // The snapshot read fixes what this version sees.
    const auto dataVersionBefore = TableChanges::dataVersion(_writer.handle());
    if (connection->beginTransaction(false) != DBCode::OK) {
        closeConnection(*connection);
        return 0;
    }
    _tableChanges.publish(next, dataVersionBefore, TableChanges::dataVersion(_writer.handle()));
    _readerConnections[next] = std::move(connection);
    _readerCounts[next] = 0;
    _currentVersion = static_cast<std::int32_t>(next);
    return next;
}

// Called with the slot held, which protects _publicationPending, and without _mutex, which
// setVersion takes itself. The connection is opened before that lock is taken, so readers are not
// held up by opening the file.
template <class A>
bool StoreImplementation<A>::publishNextVersion()
{
    const std::uint32_t next = setVersion(getDBAdapterForReading());
    if (next == 0) {
        _publicationPending = true;
        VL_STORE_LOG(LogLevel::ERROR, L"The Store ('%S' with file '%s') couldn't open a connection for a new version; readers keep version %d "
               L"until the next write or maintenance publishes one.",
               VL::typeName<A>(), _dbFilePath, _currentVersion.load());
        return false;
    }
    _publicationPending = false;
    std::lock_guard<std::mutex> lock(_mutex);
    // removeVersionWithoutLock throws for an unknown number, hence the test. Version 4 closes here
    // if it is idle when 5 is published; with readers it stays until the last one releases it.
    if (_readerCounts.count(next - 1) != 0) {
        removeVersionWithoutLock(next - 1);
    }
    return true;
}

// Needs _mutex. Refuses a version that has readers or is current, so callers may simply try; the
// current version stays open even with no readers.
template <class A>
bool StoreImplementation<A>::removeVersionWithoutLock(std::uint32_t version)
{
    const std::int32_t count = _readerCounts.at(version);
    if (count != 0 || static_cast<std::int32_t>(version) == _currentVersion.load()) {
        return false;
    }
    VL_STORE_LOG(LogLevel::DEBUG, L"about to remove version %u", version);
    auto it = _readerConnections.find(version);
    if (it != _readerConnections.end()) {
        std::unique_ptr<A> connection = std::move(it->second);
        _readerConnections.erase(it);
        closeConnection(*connection);
    }
    _readerCounts.erase(version);
    _tableChanges.forget(version);
    return true;
}

template <class A>
bool StoreImplementation<A>::removeVersion(std::uint32_t version)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return removeVersionWithoutLock(version);
}

template <class A>
std::int32_t StoreImplementation<A>::startReading(bool uncommitted)
{
    if (!initializedAndNotTerminating()) {
        fatalWithState(__func__, __LINE__, "The Store must be initialized! State = ");
    }
    if (!uncommitted) {
        return acquireVersion();
    }
    checkWritingState("startReading");
    // The bitwise complement marks an uncommitted read: with version 7 current the handle is ~7 =
    // -8. The negative sign leads getDBAdapterWithAssert to the writer connection, and no reader
    // is counted.
    return ~_currentVersion.load();
}

template <class A>
std::int32_t StoreImplementation<A>::acquireVersion()
{
    if (!initializedAndNotTerminating()) {
        fatalWithState(__func__, __LINE__, "The Store must be initialized! State = ");
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // terminate sets its bit under this mutex, so a reader counted here is one it waits for.
    if (!initializedAndNotTerminating()) {
        fatalWithState(__func__, __LINE__, "The Store must be initialized! State = ");
    }
    // Choosing the version and counting the reader happen under one lock, so a publication cannot
    // close the version in between.
    const std::int32_t version = _currentVersion.load();
    ++_readerCounts[static_cast<std::uint32_t>(version)];
    ++_totalReaders;
    return version;
}

// Needs _mutex for _readerCounts. Accepts a positive version that has readers, or the complement
// of the current one during an open write. The handle -8 taken at version 7 fails once commit has
// made 8 current, since ~8 is -9; 0 is never accepted.
template <class A>
void StoreImplementation<A>::checkVersion(std::int32_t version, const char* caller) const
{
    const std::int32_t current = _currentVersion.load();
    if (version > 0) {
        // A counted version keeps its connection until its last reader leaves, also when the
        // store is being (or has been) terminated meanwhile.
        auto it = _readerCounts.find(static_cast<std::uint32_t>(version));
        if (it == _readerCounts.end() || it->second == 0) {
            const std::string m = "Such version was not found in the Store. Req ver=" + std::to_string(version);
            fatal(caller, __LINE__, m);
        }
        return;
    }
    if (version < 0 && version == ~current && isInWritingState()) {
        return;
    }
    std::string m = "No such version or the Store is not initialized/already terminated. Req ver=" + std::to_string(version);
    if (version < 0 && version != ~current) {
        m += "Uncommitted changes cannot be read via the same interface after they were committed to the Store.";
    }
    fatal(caller, __LINE__, m);
}

template <class A>
void StoreImplementation<A>::releaseVersion(std::int32_t version)
{
    std::lock_guard<std::mutex> lock(_mutex);
    checkVersion(version, "releaseVersion");
    --_readerCounts[static_cast<std::uint32_t>(version)];
    --_totalReaders;
    removeVersionWithoutLock(static_cast<std::uint32_t>(version));
}

template <class A>
A* StoreImplementation<A>::getDBAdapterWithAssert(std::int32_t version)
{
    // The pointer stays valid after the mutex is released because the caller's count keeps the
    // version open; it must not be used after releaseVersion. For an uncommitted handle it is the
    // writer itself.
    std::lock_guard<std::mutex> lock(_mutex);
    checkVersion(version, "getDBAdapterWithAssert");
    if (version > 0) {
        return _readerConnections.at(static_cast<std::uint32_t>(version)).get();
    }
    return &_writer;
}

// --- writing ----------------------------------------------------------------------------------

template <class A>
bool StoreImplementation<A>::startWriting()
{
    // On true the slot stays with this thread and finishWriting must follow, with or without a
    // commit; on false this call leaves no slot held.
    if (!initializedAndNotTerminating()) {
        fatalWithState(__func__, __LINE__, "startWriting must be called once after initialization or after finishWriting! State = ");
    }
    if (!_storeLock->acquireLock(typeid(A))) {
        logNoWriteLock(LogLevel::DEBUG, "startWriting");
        return false;
    }
    // The wait for the slot may have outlasted the store: a terminate took it first.
    if (!stillInitializedWithSlot("startWriting")) {
        return false;
    }
    if (_publicationPending) {
        // Gives readers the earlier commit before this write starts. A further failure does not
        // stop the write: the flag stays set and publication is tried again later.
        publishNextVersion();
    }
    // A busy file (another connection writes it, maybe another process) is waited for.
    if (beginWriteRetryingBusy(0) != DBCode::OK) {
        // finishWriting is fatal without the Writing bit, so the slot has to go back here; keeping
        // it would block later writers.
        _storeLock->releaseLock();
        return false;
    }
    _state |= Writing;
    return true;
}

template <class A>
bool StoreImplementation<A>::checkWritingState(const char* caller) const
{
    if (!isInWritingState()) {
        fatal(caller != nullptr && *caller != 0 ? caller : "checkWritingState", __LINE__,
              "The Store is not in a writing state or the transaction was already commited.");
    }
    return true;
}

// When this is false the slot is already released, so the caller must only return. The state is
// tested again because terminate runs with the same slot and may have finished during the wait.
template <class A>
bool StoreImplementation<A>::stillInitializedWithSlot(const char* method)
{
    if (initializedAndNotTerminating()) {
        return true;
    }
    VL_STORE_LOG_AS(method, LogLevel::ERROR,
                    L"The Store ('%S' with file '%s') was terminated while this thread waited for its write lock; "
                    L"nothing is done. State = %u",
                    VL::typeName<A>(), _dbFilePath, _state.load());
    _storeLock->releaseLock();
    return false;
}

template <class A>
bool StoreImplementation<A>::writeTransactionLost(const char* caller) const
{
    checkWritingState(caller);
    if (_writer.isInTransaction()) {
        return false;
    }
    // Statements now would each commit on their own, outside the write.
    VL_STORE_LOG_AS(caller, LogLevel::ERROR,
                    L"The write transaction of ('%S', '%s') was rolled back by the database after a failure; the rest "
                    L"of this write is refused.",
                    VL::typeName<A>(), _dbFilePath);
    return true;
}

// On false the Writing bit stays and Committed is not set, so finishWriting rolls back whatever is
// still open. After true, further changes are refused until the next startWriting.
template <class A>
bool StoreImplementation<A>::commit()
{
    checkWritingState("commit");
    if (_writer.commitTransaction() != DBCode::OK) {
        return false;
    }
    // The data is committed whatever happens next; a failed publication is retried later.
    publishNextVersion();
    _state |= Committed;
    return true;
}

// Ends both a committed and an abandoned write. Without Committed the rows are rolled back, while
// tables already marked as changed stay marked, which only makes the next version count as
// changing them.
template <class A>
void StoreImplementation<A>::finishWriting()
{
    const std::uint32_t s = _state.load();
    if ((s & Writing) == 0 || (s & Terminated) != 0) {
        fatalWithState(__func__, __LINE__, "Cannot finish writing which wasn't started. State = ");
    }
    SlotGuard slot(*_storeLock);
    if ((s & Committed) != 0) {
        _state &= ~static_cast<std::uint32_t>(Committed);
    } else if (_writer.isInTransaction() && _writer.rollbackTransaction() != DBCode::OK) {
        VL_STORE_LOG(LogLevel::WARN, L"Cannot rollback a transaction. ('%S', '%s').", VL::typeName<A>(),
               _dbFilePath);
    }
    _state &= ~static_cast<std::uint32_t>(Writing);
    if (_publicationPending) {
        publishNextVersion();
    }
    // Runs after publication, which closes the previous version if it is idle: an open old
    // snapshot limits how far a WAL checkpoint can go. The result is ignored, as frames left
    // behind wait for a later checkpoint.
    moveDataFromWalToDbWithoutLock();
}

template <class A>
bool StoreImplementation<A>::moveDataFromWalToDbWithoutLock()
{
    _state |= MovingWal;
    int total = -1;
    int moved = -1;
    const auto start = std::chrono::steady_clock::now();
    const DBCode code = _writer.isInitialized() && !_writer.isInTransaction() ? _writer.checkpoint(total, moved)
                                                                             : DBCode::WrongState;
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    VL_STORE_LOG(LogLevel::DEBUG, L"Moving frames from WAL to DB: %s. Total frames = %d. Moved = %d. Duration = %lld.",
           VL::Enums::toWString(code), total, moved, seconds);
    _state &= ~static_cast<std::uint32_t>(MovingWal);
    // Totals of 10 and 10, or an empty WAL, give true; 10 and 6 give false, as does the initial -1
    // when no checkpoint ran.
    return code == DBCode::OK && (total == 0 || (total > 0 && total == moved));
}

template <class A>
template <class T>
typename VL::DBAdapter::DBAdapterImpl::KeyOf<T>::type StoreImplementation<A>::addOrUpdateEntity(std::unique_ptr<T>& entity)
{
    using Key = VL::DBAdapter::DBAdapterImpl::KeyOf<T>;
    constexpr bool intKeyed = std::is_same_v<typename Key::type, std::int64_t>;
    if (writeTransactionLost("addOrUpdateEntity") || entity == nullptr) {
        return Key::empty();
    }
    const typename Key::type key = Key::get(*entity);
    _tableChanges.touch(TableOf<T>::bit);
    std::shared_ptr<T> existing;
    // An empty integer id means a new row, so the look-up is skipped. Keys of other types are
    // always looked up, because the record brings its own key and the row may already exist.
    if (!Key::isEmpty(key) || !intKeyed) {
        // A failed look-up is not "no row": inserting then could duplicate the row.
        if (_writer.template lookupEntity<T>(key, existing) != DBCode::OK) {
            return Key::empty();
        }
    }
    typename Key::type result = Key::empty();
    if (existing != nullptr) {
        if (_writer.template updateEntity<T>(*entity) == DBCode::OK) {
            result = key;
        }
    } else {
        if constexpr (intKeyed) {
            // An id that names no row is stored as a new row with a new id.
            Key::set(*entity, 0);
        }
        // An entity with the unknown id 42 goes in with id 0 and the new id is returned; if the
        // insert fails, 42 is put back so that the caller keeps its entity with the id it had.
        result = _writer.template insertEntity<T>(*entity);
        if constexpr (intKeyed) {
            if (Key::isEmpty(result)) {
                Key::set(*entity, key);
            }
        }
    }
    if (!Key::isEmpty(result)) {
        entity.reset();
    }
    return result;
}

template <class A>
template <class T>
int StoreImplementation<A>::deleteFiltered(const typename VL::DBAdapter::DBAdapterImpl::FilterOf<T>::type& filter)
{
    if (writeTransactionLost("deleteFiltered")) {
        return -1;
    }
    _tableChanges.touch(TableOf<T>::bit);
    return _writer.template deleteFiltered<T>(filter);
}

template <class A>
template <class T>
int StoreImplementation<A>::deleteAll()
{
    // Tested first because writeTransactionLost would abort here; this call reports a missing
    // write with -1 instead.
    if (!isInWritingState()) {
        VL_STORE_LOG(LogLevel::ERROR, L"The Store is not in a writing state or the transaction was already commited.");
        return -1;
    }
    if (writeTransactionLost("deleteAll")) {
        return -1;
    }
    _tableChanges.touch(TableOf<T>::bit);
    return _writer.template deleteAll<T>();
}

template <class A>
bool StoreImplementation<A>::newEvent(VL::DBAdapter::Entities::EventsEntity& event)
{
    // Requires 0 <= window start <= first event <= last event <= window end. 100, 150, 180, 200
    // passes, and so do equal times; a last event at 210 with the window ending at 200 is refused
    // before the database is touched.
    if (event.ReportWindowStart < 0 || event.TimeOfFirstEvent < event.ReportWindowStart ||
        event.TimeOfLastEvent < event.TimeOfFirstEvent || event.ReportWindowEnd < event.TimeOfLastEvent) {
        VL_STORE_LOG(LogLevel::ERROR, L"Invalid time constraints for a new event!.");
        return false;
    }
    if (writeTransactionLost("newEvent")) {
        return false;
    }
    _tableChanges.touch(TableOf<VL::DBAdapter::Entities::EventsEntity>::bit);
    // Members of a class template are compiled only when used, so a store type that never calls
    // the event methods needs no adapter support for them.
    return _writer.insertOrIncrementEvent(event);
}

template <class A>
int StoreImplementation<A>::deleteOlder(const std::wstring& userUUID, std::int64_t eventID)
{
    if (writeTransactionLost("deleteOlder")) {
        return -1;
    }
    _tableChanges.touch(TableOf<VL::DBAdapter::Entities::EventsEntity>::bit);
    return _writer.deleteOlder(userUUID, eventID);
}

template <class A>
int StoreImplementation<A>::lockForReport(const std::wstring& userUUID, std::int64_t eventID)
{
    if (writeTransactionLost("lockForReport")) {
        return -1;
    }
    _tableChanges.touch(TableOf<VL::DBAdapter::Entities::EventsEntity>::bit);
    return _writer.lockForReport(userUUID, eventID);
}

template <class A>
int StoreImplementation<A>::removeReported(const std::wstring& userUUID, std::int64_t eventID,
                                           std::int32_t reportedCount, std::int64_t reportedLastEvent)
{
    if (writeTransactionLost("removeReported")) {
        return -1;
    }
    _tableChanges.touch(TableOf<VL::DBAdapter::Entities::EventsEntity>::bit);
    return _writer.removeReported(userUUID, eventID, reportedCount, reportedLastEvent);
}

template <class A>
int StoreImplementation<A>::removeLockedRows(const std::wstring& userUUID, std::int64_t firstEventID,
                                             std::int64_t lastEventID)
{
    if (writeTransactionLost("removeLockedRows")) {
        return -1;
    }
    _tableChanges.touch(TableOf<VL::DBAdapter::Entities::EventsEntity>::bit);
    return _writer.removeLockedRows(userUUID, firstEventID, lastEventID);
}

template <class A>
bool StoreImplementation<A>::lastWriteFailureIsTransient() const
{
    // A lost transaction is tested first and counts as transient whatever the adapter last
    // recorded. Ask before commit or finishWriting: afterwards no transaction is open and the
    // answer is true regardless.
    return !_writer.isInTransaction() || _writer.lastFailureIsTransient();
}

template <class A>
bool StoreImplementation<A>::executeInWrite(const char* caller, const char* sql)
{
    return !writeTransactionLost(caller) && _writer.execute(sql, true) == DBCode::OK;
}

// Logs whole seconds, for failed or refused statements too: 1.9 s is logged as 1. steady_clock
// keeps the figure right when the system time is changed.
template <class A>
bool StoreImplementation<A>::executeTimedInWrite(const char* caller, const char* sql, const wchar_t* durationText)
{
    const auto start = std::chrono::steady_clock::now();
    const bool ok = executeInWrite(caller, sql);
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    VL_STORE_LOG_AS(caller, LogLevel::DEBUG, durationText, seconds);
    return ok;
}

template <class A>
bool StoreImplementation<A>::beginSavepoint()
{
    return executeInWrite("beginSavepoint", "SAVEPOINT vl_step;");
}

template <class A>
bool StoreImplementation<A>::releaseSavepoint()
{
    return executeInWrite("releaseSavepoint", "RELEASE vl_step;");
}

// ROLLBACK TO undoes the rows but leaves the savepoint open, so RELEASE must follow to remove it.
// Table marks made during the step stay.
template <class A>
bool StoreImplementation<A>::rollbackToSavepoint()
{
    return executeInWrite("rollbackToSavepoint", "ROLLBACK TO vl_step; RELEASE vl_step;");
}

// Uses a statement of its own because execute gives back only a code. The setting is written only
// on true, so the caller's value survives a failure.
template <class A>
bool StoreImplementation<A>::writerCacheSetting(std::int64_t& setting)
{
    VL_STORE_FATAL_UNLESS(_storeLock->holdsLock(typeid(A)), "The writer's page cache belongs to the writing thread.");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(_writer.handle(), "PRAGMA cache_size;", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    const bool read = sqlite3_step(stmt) == SQLITE_ROW;
    if (read) setting = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return read;
}

template <class A>
bool StoreImplementation<A>::setWriterCacheSetting(std::int64_t setting)
{
    VL_STORE_FATAL_UNLESS(_storeLock->holdsLock(typeid(A)), "The writer's page cache belongs to the writing thread.");
    const std::string sql = "PRAGMA cache_size = " + std::to_string(setting) + ";";
    return _writer.execute(sql.c_str(), true) == DBCode::OK;
}

template <class A>
bool StoreImplementation<A>::writerSecureDelete(bool& on)
{
    VL_STORE_FATAL_UNLESS(_storeLock->holdsLock(typeid(A)), "The writer's settings belong to the writing thread.");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(_writer.handle(), "PRAGMA secure_delete;", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    const bool read = sqlite3_step(stmt) == SQLITE_ROW;
    if (read) on = sqlite3_column_int64(stmt, 0) != 0;
    sqlite3_finalize(stmt);
    return read;
}

template <class A>
bool StoreImplementation<A>::setWriterSecureDelete(bool on)
{
    VL_STORE_FATAL_UNLESS(_storeLock->holdsLock(typeid(A)), "The writer's settings belong to the writing thread.");
    return _writer.execute(on ? "PRAGMA secure_delete = 1;" : "PRAGMA secure_delete = 0;", true) == DBCode::OK;
}

// --- termination ------------------------------------------------------------------------------

template <class A>
void StoreImplementation<A>::terminate()
{
    // Takes the slot, bars new readers and writers, closes the writer, waits a limited time for
    // readers, then closes each version that no one holds. The slot is held throughout, so an open
    // write on another thread ends first.
    VL_STORE_LOG(LogLevel::INFO, L"Store is about to be terminated");
    if (_state.load() == 0) {
        VL_STORE_LOG(LogLevel::WARN, L"The Store is not initialized, but somebody tries to terminate it. Ignoring.");
        return;
    }
    if ((_state.load() & Terminated) != 0) {
        fatalWithState(__func__, __LINE__, "The Store must be terminatd exactly once! State = ");
    }
    VL_STORE_FATAL_UNLESS(!_storeLock->holdsLock(typeid(A)), "Cannot terminate the Store befor finishing your writing!");
    // A refusal means this thread writes another store: waiting could never end.
    VL_STORE_FATAL_UNLESS(_storeLock->acquireLock(typeid(A)),
                    "Cannot terminate the Store while the same thread holds a write lock of another store!");
    SlotGuard slot(*_storeLock);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _state |= Terminated;
    }
    _writer.terminate();

    const auto step = std::chrono::milliseconds(100);
    std::chrono::milliseconds waited{0};
    // Polls without _mutex, which releaseVersion needs to count readers down. With a limit of 250
    // ms it sleeps up to three times, 300 ms in all.
    while (_totalReaders.load() != 0 && waited < _timings.terminateReaderWait) {
        std::this_thread::sleep_for(step);
        waited += step;
    }

    std::lock_guard<std::mutex> lock(_mutex);
    const std::int32_t remaining = _totalReaders.load();
    if (remaining != 0) {
        VL_STORE_LOG(LogLevel::ERROR, L"Still readers during termination: %d reader(s) of ('%S', '%s') keep their versions until they end.",
               remaining, VL::typeName<A>(), _dbFilePath);
    }
    // With 0 as current no version is protected any more, so removeVersionWithoutLock closes each
    // one without readers. Versions with readers stay and are closed by their last releaseVersion.
    _currentVersion = 0;
    for (auto it = _readerCounts.begin(); it != _readerCounts.end();) {
        const std::uint32_t version = it->first;
        // Stepped on before the removal, which may erase the entry and invalidate an iterator to
        // it.
        ++it;
        removeVersionWithoutLock(version);
    }
    // Back to 0, so initialize may open the store again, and threads waiting in startWriting find
    // it closed when they get the slot.
    _state = 0;
    _tableChanges.clear();
    VL_STORE_FATAL_UNLESS(remaining != 0 || _readerConnections.empty(), "Wrong state after terminating the Store");
}

// --- default stores ---------------------------------------------------------------------------

template <class A>
StoreImplementation<A>*& StoreImplementation<A>::defaultSlot()
{
    // One slot per adapter type, since each instantiation has its own static: main, scan and
    // monitor stores each have a separate default.
    static StoreImplementation* slot = nullptr;
    return slot;
}

template <class A>
std::mutex& StoreImplementation<A>::defaultSlotMutex()
{
    static std::mutex m;
    return m;
}

template <class A>
void StoreImplementation<A>::setDefaultStore(StoreImplementation* store)
{
    std::lock_guard<std::mutex> lock(defaultSlotMutex());
    // Once a store is set, a further call throws, even with the same store or null; only the
    // destructor of the default store frees the slot.
    if (defaultSlot() != nullptr) {
        throw std::runtime_error(
            "Replacing the default store with another one is not allowed! Did you create a second global Store?");
    }
    defaultSlot() = store;
}

template <class A>
StoreImplementation<A>& StoreImplementation<A>::defaultStore()
{
    std::lock_guard<std::mutex> lock(defaultSlotMutex());
    if (defaultSlot() == nullptr) {
        throw std::runtime_error("The default store for readers and writers must be set with setDefaultStore()!");
    }
    // The mutex covers only the look-up. The store is not owned here, so it must outlive every use
    // of the reference.
    return *defaultSlot();
}

}  // namespace VL::Store::StoreImpl

#include "VlAgentCommon/Store/inline/StoreMaintenance.h"
