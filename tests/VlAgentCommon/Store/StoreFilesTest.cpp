/*
 * Puts stores and adapters in front of database files that something else has touched: garbage in
 * place of a database, a file that cannot be read, a damaged key registry, and a second process
 * that writes, reads or closes the same file. The tests set up such a file in the fixture's
 * temporary directory, provoke the condition, and then check results, log lines or what is left on
 * disk. The second process is the sqlcipher shell, fed line by line through a pipe and keyed with
 * the passphrase the code under test uses.
 */
#include <sys/fsuid.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "StoreFixture.h"
#include "VlAgentCommon/DBAdapter/DatabaseKey.h"

namespace {

using namespace VL::Test;
using VL::Store::MainStore;
using VL::Store::MainStoreReader;
using VL::Store::MainStoreWriter;
using VL::Store::ScanStore;
using VL::Store::ScanStoreReader;
namespace fs = std::filesystem;

// Only names that continue with a dot after the stem count: for "main.db" that is "main.db.x", but
// not "main.db" itself, "main.db-wal" or "main.db-shm". The order is the directory iterator's, so
// callers rely on the number of entries only.
std::vector<fs::path> backups(const fs::path& dir, const std::string& stem)
{
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the start of the name, which makes
        // this a prefix test.
        if (name.rfind(stem + ".", 0) == 0) {
            out.push_back(entry.path());
        }
    }
    return out;
}

// The sqlcipher shell, as another process on the same file.
class OtherProcess {
public:
    explicit OtherProcess(const fs::path& db)
    {
        // The shell's output is thrown away, so the exit status from finish() is the only thing a
        // test learns from it directly.
        const std::string cmd = "sqlcipher '" + db.string() + "' > /dev/null 2>&1";
        _pipe = ::popen(cmd.c_str(), "w");
        if (_pipe != nullptr) {
            // SQLCipher needs the key before the first access to the file, and the iteration count
            // must match the one the file was written with, or no page can be decrypted. Both
            // therefore go ahead of any statement of the test.
            send("PRAGMA key = '" + VL::DBAdapter::obtainDatabaseKey(db).passphrase + "';");
            send("PRAGMA kdf_iter = 4000;");
        }
    }
    ~OtherProcess() { finish(); }
    bool started() const { return _pipe != nullptr; }
    // Needs an open pipe, hence the check of started() in the tests before the first call.
    // Flushing hands the line to the shell now; left in the buffer, a BEGIN or COMMIT would take
    // effect only when the pipe is closed.
    void send(const std::string& line)
    {
        std::fputs((line + "\n").c_str(), _pipe);
        std::fflush(_pipe);
    }
    // pclose waits for the shell to exit, so its connection to the file is gone on return. The
    // result is the shell's wait status, 0 for a normal exit, or -1 without a pipe. Clearing the
    // pointer lets the destructor call this again after a test already has.
    int finish()
    {
        if (_pipe == nullptr) {
            return -1;
        }
        send(".quit");
        const int rc = ::pclose(_pipe);
        _pipe = nullptr;
        return rc;
    }

private:
    FILE* _pipe = nullptr;
};

TEST_F(StoreFixture, AGarbageFileIsMovedAsideAndAFreshDatabaseCreated)
{
    // The key exists: without one, no key would be made over a file with content.
    ASSERT_EQ(VL::DBAdapter::DatabaseKey::Status::Ok, VL::DBAdapter::obtainDatabaseKey(dir / "main.db").status);
    {
        std::ofstream garbage(dir / "main.db", std::ios::binary);
        // The bytes run 3, 10, 17 and so on, which is no database page. The length of 4096 serves
        // below to recognise the file after it was moved.
        for (int i = 0; i < 4096; ++i) {
            garbage.put(static_cast<char>(i * 7 + 3));
        }
    }
    LogCapture log;
    auto store = makeStore<MainStore>("main.db");
    ASSERT_EQ(1u, store->state());
    EXPECT_TRUE(log.has(L"The DB is probably corrupted", L"ERROR"));
    // Two tries fail and are logged before a later one opens the fresh database, so the count is
    // exact.
    EXPECT_EQ(2u, log.find(L"Cannot initialize DB! Will sleep for a while and try again.", L"WARN").size());
    // The garbage never had a write-ahead log or shared-memory file, so moving the set aside finds
    // only the main file and reports the other two as missing.
    EXPECT_TRUE(log.has(L"main.db-shm\" does not exist!", L"INFO"));
    const auto moved = backups(dir.path(), "main.db");
    ASSERT_EQ(1u, moved.size()) << "the database file itself";
    EXPECT_EQ(4096u, fs::file_size(moved[0]));
    EXPECT_TRUE(log.has(L"main.db-wal\" does not exist!", L"INFO"));
    MainStoreReader reader(*store, false);
    EXPECT_EQ(0, reader.countAll<E::SettingsEntity>());
}

TEST_F(StoreFixture, AFileThatCannotBeReadIsLeftInPlace)
{
    { auto store = makeStore<MainStore>("main.db"); }
    LogCapture log;
    // Starts as true so that only a real refusal by initialize() can turn it false.
    bool initialized = true;
    // A thread of its own, so the file access of another user stays on it.
    std::thread([&] {
        // Mode bits do not stop root, so removing them from the file would prove nothing. Root
        // instead gives up its file access by switching the file-system user of this thread, after
        // opening up the registry so that the key can still be read.
        if (::geteuid() == 0) {
            // The key must stay readable; the database folder is not.
            fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
            for (const auto& entry : fs::recursive_directory_iterator(root.registryDir())) {
                fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
            }
            ::setfsuid(65534);
        } else {
            // An ordinary user is stopped by the mode bits of the database file alone; the key
            // lies elsewhere and stays readable.
            fs::permissions(dir / "main.db", fs::perms::none);
        }
        MainStore store(&Logger::instance(), &lock, widePath(dir / "main.db"), fastTimings());
        initialized = store.initialize();
        ::setfsuid(0);
    }).join();
    // The mode has to be restored before the store is opened again below, or an ordinary user
    // would be refused once more.
    fs::permissions(dir / "main.db", fs::perms(0644));
    EXPECT_FALSE(initialized);
    EXPECT_TRUE(backups(dir.path(), "main.db").empty());
    EXPECT_FALSE(log.has(L"probably corrupted"));
    EXPECT_TRUE(log.has(L"it is not damaged and is left in place", L"ERROR"));
    auto again = makeStore<MainStore>("main.db");
    EXPECT_EQ(1u, again->state());
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string bytesOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(StoreFixture, ADamagedDatabaseKeyLeavesTheDatabaseInPlace)
{
    {
        auto store = makeStore<MainStore>("main.db");
        MainStoreWriter writer(*store);
        auto row = path(L"u", L"C:\\kept");
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        ASSERT_TRUE(writer.commit());
    }
    // The store of the block above is closed by now, so the bytes are those of a file at rest.
    const std::string before = bytesOf(dir / "main.db");
    // A program started later finds the key's file damaged. It gets a registry of its own here,
    // since this process keeps the key it has read.
    const fs::path later = dir / "later-registry";
    fs::copy(root.registryDir(), later, fs::copy_options::recursive);
    // The JSON breaks off in the middle of a value, so it cannot be parsed, yet the file is there
    // and not empty.
    std::ofstream(later / "hkey_local_machine/software/corvane/velmora agent/database/values.json",
                  std::ios::binary | std::ios::trunc)
        << "{\"DatabaseKey\": {\"type\": ";
    {
        // The variable points to the damaged copy only within this block. The reopening further
        // down needs the intact registry again.
        ScopedEnv registry("VL_REGISTRY_DIR", later.c_str());
        LogCapture log;
        MainStore store(&Logger::instance(), &lock, widePath(dir / "main.db"), fastTimings());
        EXPECT_FALSE(store.initialize());
        EXPECT_FALSE(log.has(L"probably corrupted"));
    }
    EXPECT_TRUE(backups(dir.path(), "main.db").empty());
    // Equal bytes show that the refused initialization wrote nothing to the file, not just that it
    // left it under its name.
    EXPECT_EQ(before, bytesOf(dir / "main.db"));
    auto again = makeStore<MainStore>("main.db");
    MainStoreReader reader(*again, false);
    const auto rows = reader.selectFiltered<E::PathListsEntity>(L"u");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(L"C:\\kept", rows[0]->Path);
}

TEST_F(StoreFixture, StartWritingWaitsForAnotherProcessesWrite)
{
    auto store = makeStore<MainStore>("main.db");
    OtherProcess other(dir / "main.db");
    ASSERT_TRUE(other.started());
    // IMMEDIATE takes the write lock at once, and the row stays invisible to others until the
    // COMMIT sent further down.
    other.send("BEGIN IMMEDIATE;");
    other.send("INSERT INTO PathLists (UserUUID, Path, ListUUID) VALUES ('u', 'from the shell', 'l');");
    // Wait until the shell holds the write lock.
    VL::DBAdapter::MainDBAdapter probe(&Logger::instance());
    ASSERT_EQ(En::DBCode::OK, probe.initialize(widePath(dir / "main.db")));
    bool held = false;
    // At most 200 tries 25 ms apart, about 5 s. OK means the shell has not begun yet; the probe
    // must roll back at once, since its own write lock would keep the shell out. TryAgain means
    // the lock is taken.
    for (int i = 0; i < 200 && !held; ++i) {
        const En::DBCode code = probe.beginTransaction(true);
        if (code == En::DBCode::OK) {
            probe.rollbackTransaction();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        } else {
            held = code == En::DBCode::TryAgain;
        }
    }
    ASSERT_TRUE(held);
    // The wait happens in the writer's constructor. The count is then read inside the write, so it
    // tells whether the write began before or after the shell's commit.
    auto write = std::async(std::launch::async, [&] {
        MainStoreWriter writer(*store);
        return writer.uncommittedReader().countAll<E::PathListsEntity>();
    });
    EXPECT_EQ(std::future_status::timeout, write.wait_for(std::chrono::milliseconds(300)));
    other.send("COMMIT;");
    ASSERT_EQ(std::future_status::ready, write.wait_for(std::chrono::seconds(10)));
    // The one row is the shell's: the write started from the state after its commit.
    EXPECT_EQ(1, write.get());
    EXPECT_EQ(0, other.finish());
}

TEST_F(StoreFixture, AdvanceVersionTakesUpAnotherProcessesCommit)
{
    auto store = makeStore<ScanStore>("Siftwell.db");
    ScanStoreReader before(*store, false);
    {
        OtherProcess scanner(dir / "Siftwell.db");
        ASSERT_TRUE(scanner.started());
        scanner.send("INSERT INTO Inventory VALUES ('AA11', 7, 'Executable', 'Valid');");
        // Waiting for the shell to exit makes sure its insert is committed before the readers
        // below are built.
        ASSERT_EQ(0, scanner.finish());
    }
    {
        // Even a reader built after the foreign commit gets the old rows, because readers share
        // the snapshot of the current version and this process has not published a newer one.
        ScanStoreReader stillOld(*store, false);
        EXPECT_TRUE(stillOld.select<E::InventoryEntity>().empty());
    }
    store->advanceVersion();
    ScanStoreReader after(*store, false);
    EXPECT_EQ(before.version() + 1, after.version());
    auto row = after.selectEntity<E::InventoryEntity>(L"AA11");
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(7, row->FileSize);
    EXPECT_EQ(En::SignatureStatus::Valid, row->SignatureStatus);
    // The first reader keeps its version, so the new row does not appear under it.
    EXPECT_TRUE(before.select<E::InventoryEntity>().empty());
}

}  // namespace

namespace {

// A new connection whose file's key is derived while a connection of this process is open on
// the file: the derivation must not open a second descriptor of the file, since closing it
// would drop the locks the open connection holds. Without them the last connection of another
// process takes the file for itself when it closes and removes the write-ahead log under the
// open connection.
TEST_F(StoreFixture, DerivingAKeyLeavesTheLocksOfOpenConnectionsInPlace)
{
    const fs::path file = dir / "locks.db";
    VL::DBAdapter::MainDBAdapter first(&Logger::instance());  // a new file: keyed with the passphrase
    ASSERT_EQ(En::DBCode::OK, first.initialize(widePath(file)));
    ASSERT_EQ(SQLITE_OK, rawExec(first.handle(), "CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    LogCapture log;
    VL::DBAdapter::MainDBAdapter second(&Logger::instance());
    ASSERT_EQ(En::DBCode::OK, second.initialize(widePath(file)));
    // Guards the point of the test: if the key had not been derived while the first connection was
    // open, the checks below would pass without testing anything.
    ASSERT_TRUE(log.has(L"Derived the key of db file", L"DEBUG")) << "the second connection did not derive the key";
    ASSERT_TRUE(fs::exists(dir / "locks.db-wal"));
    {
        OtherProcess other(file);
        ASSERT_TRUE(other.started());
        // The query makes the shell really open the file and its log; what matters is its closing
        // afterwards. SQLite lets the last connection to close remove the log, and only the locks
        // of this process tell the shell that it is not the last.
        other.send("SELECT count(*) FROM t;");
        EXPECT_EQ(0, other.finish());
    }
    EXPECT_TRUE(fs::exists(dir / "locks.db-wal")) << "another process removed the log of open connections";
    EXPECT_EQ("1", rawText(second.handle(), "SELECT count(*) FROM t;"));
    second.terminate();
    first.terminate();
}

}  // namespace
