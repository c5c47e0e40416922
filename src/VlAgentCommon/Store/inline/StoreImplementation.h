#pragma once
// One encrypted database file and every connection to it: any number of threads read committed
// data while one thread at a time writes.
//
// Every committed state that readers may use is a version: a positive number with a reader
// connection of its own, kept in an open read transaction begun right after that state was
// committed (WAL snapshots), shared by all readers of the version. Writes go through the writer
// connection inside one write transaction, guarded by the store's slot in the StoreLock; a
// commit opens a new reader connection and publishes it as the next version. Readers never
// wait for the writer, the writer never waits for readers.
//
// The store mutex guards the version maps and counts and is never held while a reader's query
// or a write statement runs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "VlAgentCommon/DBAdapter/DBAdapter.h"
#include "VlAgentCommon/DBAdapter/MonitorDBAdapter.h"
#include "VlAgentCommon/DBAdapter/inline/Fatal.h"
#include "VlAgentCommon/Enums/TypeName.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/StoreTimings.h"
#include "VlAgentCommon/Store/TableChanges.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

// A log line of the store, in its category, with the store's own file and function texts.
#define VL_STORE_LOG_AS(method, level, ...)                                                        \
    do {                                                                                           \
        ::Logger& vlStoreLogger_ = ::Logger::instance();                                           \
        if (vlStoreLogger_.wants(::VL::LoggerDetail::toInt(level))) {                              \
            const std::wstring vlStoreFunction_ = functionText(method);                            \
            vlStoreLogger_.Log((level), ::VL::Store::StoreImpl::kStoreSourceFile,                  \
                               vlStoreFunction_.c_str(), __LINE__, LogCategory::STORE, __VA_ARGS__); \
        }                                                                                          \
    } while (0)
#define VL_STORE_LOG(level, ...) VL_STORE_LOG_AS(__func__, level, __VA_ARGS__)
// A fatal assertion of the store, reported with the store's file and function texts.
#define VL_STORE_FATAL_UNLESS(condition, text)                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fatal(__func__, __LINE__, (text));                                                     \
        }                                                                                          \
    } while (0)

namespace VL::Store::StoreImpl {

using VL::Enums::DBCode;

// The file text of every log line and fatal report of a store.
inline constexpr const wchar_t* kStoreSourceFile = L"src\\VlAgentCommon\\Store/inline/StoreImplementation";

// Renames the database file and its -shm and -wal files to "<name>.<seconds>"; false when a
// rename failed. Logged in the store's category.
// `function` is the logging store's function text.
// A new process-wide store identity (never 0).
inline std::uint64_t nextStoreIdentity()
{
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

bool backupCorruptedFiles(const std::wstring& dbFilePath, const std::wstring& function);
// File size in bytes; 0 when it cannot be read (a missing WAL file, for example).
unsigned long long fileSizeOrZero(const std::wstring& path);

template <class Adapter>
class StoreImplementation {
public:
    using AdapterType = Adapter;

    enum State : std::uint32_t { Initialized = 1, Writing = 2, Committed = 4, Terminated = 8, MovingWal = 16 };

    StoreImplementation(Logger* logger, StoreLock* storeLock, const std::wstring& dbFilePath,
                        StoreTimings timings = StoreTimings());
    ~StoreImplementation();
    StoreImplementation(const StoreImplementation&) = delete;
    StoreImplementation& operator=(const StoreImplementation&) = delete;

    bool initialize();
    void terminate();

    std::int32_t startReading(bool uncommitted);
    std::int32_t acquireVersion();
    void releaseVersion(std::int32_t version);
    // The connection that serves a version (fatal for an invalid one).
    Adapter* getDBAdapterWithAssert(std::int32_t version);

    bool startWriting();
    bool commit();
    void finishWriting();
    // Fatal unless a write is open and not committed.
    bool checkWritingState(const char* caller = "") const;
    // The same test without the assertion.
    bool isInWritingState() const
    {
        const std::uint32_t s = _state.load();
        return (s & Writing) != 0 && (s & (Committed | Terminated)) == 0;
    }

    // Updates the entity's row or inserts it inside the open write. On success the entity is
    // consumed and its key returned (row id, or the hash for the scan records keyed by it);
    // on failure the empty key and the entity stays with the caller.
    template <class T>
    typename VL::DBAdapter::DBAdapterImpl::KeyOf<T>::type addOrUpdateEntity(std::unique_ptr<T>& entity);
    template <class T>
    int deleteFiltered(const typename VL::DBAdapter::DBAdapterImpl::FilterOf<T>::type& filter);
    // Empties a table inside the open write; -1 (logged, nothing touched) when none is open.
    template <class T>
    int deleteAll();
    // Monitor store.
    bool newEvent(VL::DBAdapter::Entities::EventsEntity& event);
    int deleteOlder(const std::wstring& userUUID, std::int64_t eventID);
    // The rows a report is about to send (MonitorDBAdapter::lockForReport), inside the open write.
    int lockForReport(const std::wstring& userUUID, std::int64_t eventID);
    // One row of an accepted report (MonitorDBAdapter::removeReported), inside the open write.
    int removeReported(const std::wstring& userUUID, std::int64_t eventID, std::int32_t reportedCount,
                       std::int64_t reportedLastEvent);
    // A run of rows of an accepted report that was locked (MonitorDBAdapter::removeLockedRows),
    // inside the open write.
    int removeLockedRows(const std::wstring& userUUID, std::int64_t firstEventID, std::int64_t lastEventID);
    // After a write operation failed: whether the cause lies with the database rather than the
    // record (a full disk, an I/O error, a busy or read-only file, a lost transaction), so the
    // same record may well be stored later.
    bool lastWriteFailureIsTransient() const;

    // A nested step of the open write (the scanner writes each file's rows under one), so a
    // failure can drop that step's rows and keep the rest of the write.
    bool beginSavepoint();
    bool releaseSavepoint();
    bool rollbackToSavepoint();

    // The writer connection's page cache setting as the database library keeps it (negative:
    // KiB, positive: pages), read and set by the thread that holds the store's slot (fatal
    // otherwise). A bulk write that touches more pages than the cache holds would write pages
    // out before its commit and read them back. False when the library refused.
    bool writerCacheSetting(std::int64_t& setting);
    bool setWriterCacheSetting(std::int64_t setting);
    // Whether the writer connection's deletions zero the space they free before the commit
    // writes it (the library's secure deletion; its default is a build option of the library),
    // read and set by the thread that holds the store's slot (fatal otherwise).
    bool writerSecureDelete(bool& on);
    bool setWriterSecureDelete(bool on);

    // Maintenance.
    bool maintainDB(unsigned long long sizeLimit, bool rebuiltBefore, bool& otherReaders, bool& unmetCondition);
    bool rebuildDB();
    void advanceVersion();
    bool startOptimizationForModification();
    bool finishOptimizationForModification();
    // The same around a bulk rewrite of PolicyRules rows: its rule UUID index dropped, then
    // made again from the table's own index text (the schema keeps its text).
    bool dropRuleIndexForModification();
    bool createRuleIndexAfterModification();

    static void setDefaultStore(StoreImplementation* store);
    // Throws std::runtime_error when none was set.
    static StoreImplementation& defaultStore();

    std::int32_t currentVersion() const { return _currentVersion.load(); }
    std::uint32_t state() const { return _state.load(); }
    std::int32_t totalReaders() const { return _totalReaders.load(); }
    std::size_t liveVersions() const;
    const std::wstring& dbFilePath() const { return _dbFilePath; }
    // Unique in the process for every initialize of every store: version numbers start over
    // after a termination, so only (identity, version) names one committed state for good.
    std::uint64_t identity() const { return _identity.load(); }
    // The latest version up to `version` whose commit changed one of `tables` (a mask of
    // StoreTables.h): readers that get the same number see the same rows of those tables. 0 for
    // a version that is not committed or no longer open.
    std::uint32_t lastChangeOf(std::int32_t version, std::uint32_t tables) const
    {
        return version > 0 ? _tableChanges.lastChangeOf(static_cast<std::uint32_t>(version), tables) : 0;
    }

private:
    bool initDB();
    std::unique_ptr<Adapter> getDBAdapterForReading();
    std::uint32_t setVersion(std::unique_ptr<Adapter> connection);
    // setVersion with the store mutex already held.
    std::uint32_t setVersionWithoutLock(std::unique_ptr<Adapter> connection);
    bool removeVersion(std::uint32_t version);
    bool removeVersionWithoutLock(std::uint32_t version);
    // Fatal for a version that may not be used; reported with the caller's name.
    void checkVersion(std::int32_t version, const char* caller) const;
    bool moveDataFromWalToDbWithoutLock();
    // Opens a connection on what is committed now and makes it the current version; on failure
    // the previous version stays current and the next write or maintenance tries again.
    bool publishNextVersion();
    DBCode beginWriteRetryingBusy(int maxTries);
    void closeConnection(Adapter& connection);
    // Runs `sql` on the writer inside the open write (fatal, reported as `caller`, without one).
    bool executeInWrite(const char* caller, const char* sql);
    // As executeInWrite, logging the statement's duration with `durationText` (one %lld).
    bool executeTimedInWrite(const char* caller, const char* sql, const wchar_t* durationText);
    bool initializedAndNotTerminating() const;
    // After a wait for the slot: true when the store is still open; otherwise logs, gives the
    // slot back and is false.
    bool stillInitializedWithSlot(const char* method);
    // Inside the open write (fatal outside one): true, logged, when the database has already
    // rolled the write transaction back (a full disk, an I/O error).
    bool writeTransactionLost(const char* caller) const;
    // The text followed by the state as a decimal number.
    [[noreturn]] void fatalWithState(const char* method, int line, const char* text) const;
    // "Assertion failed: %s" logged, "ERROR[%s, %s:%i]: %s" on the console, then abort.
    [[noreturn]] static void fatal(const char* method, int line, const std::string& text);
    void logNoWriteLock(VL::Enums::LogLevel level, const char* method) const;
    // Takes the store's slot for a maintenance step; false (logged as `method`) when refused or
    // when the store was terminated while this thread waited for it.
    bool acquireSlotForMaintenance(const char* method);
    // "VL::Store::StoreImpl::StoreImplementation<class ...>::<method>", the function text of
    // the store's log lines.
    static std::wstring functionText(const char* method);

    static StoreImplementation*& defaultSlot();
    static std::mutex& defaultSlotMutex();

    // Releases the store's slot on every path.
    class SlotGuard {
    public:
        explicit SlotGuard(StoreLock& lock) : _lock(lock) {}
        ~SlotGuard() { _lock.releaseLock(); }
        SlotGuard(const SlotGuard&) = delete;
        SlotGuard& operator=(const SlotGuard&) = delete;

    private:
        StoreLock& _lock;
    };

    const std::wstring _dbFilePath;
    Logger* _logger;
    StoreLock* _storeLock;
    const StoreTimings _timings;
    mutable std::mutex _mutex;
    std::atomic<std::int32_t> _currentVersion{0};
    Adapter _writer;
    std::map<std::uint32_t, std::int32_t> _readerCounts;
    std::atomic<std::int32_t> _totalReaders{0};
    std::map<std::uint32_t, std::unique_ptr<Adapter>> _readerConnections;
    std::atomic<std::uint32_t> _state{0};
    bool _publicationPending = false;  // only touched by the slot holder
    std::atomic<std::uint64_t> _identity{0};
    TableChanges _tableChanges;
};

}  // namespace VL::Store::StoreImpl

#include "VlAgentCommon/Store/inline/StoreImplementationBody.h"
