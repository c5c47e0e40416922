/*
 * Checks how the main adapter opens, keys, uses and closes its encrypted SQLite file, and what is
 * left behind when a step fails. A test points the adapter at a throwaway folder, drives it
 * through initialize, transactions and terminate, then compares the result with raw SQL, the
 * file's bytes, the key store on disk and the captured log. The database key lives in a
 * folder-backed registry chosen by VL_REGISTRY_DIR, so a test that needs another key or a damaged
 * one switches that variable for a scope. Keys are also remembered within the process, which is
 * why many cases use a registry folder of their own. An adapter must be terminated before it is
 * initialized again.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "Platform/Registry/Registry.h"
#include "TestDatabase.h"
#include "VlAgentCommon/DBAdapter/DatabaseKey.h"
#include "VlAgentCommon/DBAdapter/MainDBAdapter.h"
#include "support/SmallDisk.h"

namespace {

using VL::DBAdapter::MainDBAdapter;
using VL::Enums::DBCode;
using VL::Test::rawText;
using VL::Test::widePath;

// Members are built in the order written and destroyed in reverse, so the private root stands
// before the folder and is torn down after it. Adapters are locals of the tests and are gone
// before either.
class ConnectionTest : public ::testing::Test {
protected:
    VL::Test::PrivateRoot root;
    VL::Test::TempDir dir;
    // Computed from dir, so it must stay declared after it. Nothing is created here; the file
    // appears with the first successful initialize.
    std::wstring dbPath = widePath(dir / "test.db");
};

TEST_F(ConnectionTest, InitializeSucceedsWithWalUtf16AndAnEncryptedFile)
{
    MainDBAdapter db(&Logger::instance());
    ASSERT_EQ(DBCode::OK, db.initialize(dbPath));
    EXPECT_TRUE(db.isInitialized());
    EXPECT_EQ("wal", rawText(db.handle(), "PRAGMA journal_mode;"));
    EXPECT_EQ("UTF-16le", rawText(db.handle(), "PRAGMA encoding;"));
    // With 0, SQLite starts no checkpoint of its own on commit, so a running connection moves its
    // log into the main file only when checkpoint is called.
    EXPECT_EQ("0", rawText(db.handle(), "PRAGMA wal_autocheckpoint;"));
    // The table creation runs inside a write transaction and counts only once the commit succeeds;
    // the row count at the end of the test relies on that.
    ASSERT_EQ(DBCode::OK, db.beginTransaction(true));
    ASSERT_EQ(DBCode::OK, db.createTables());
    ASSERT_EQ(DBCode::OK, db.commitTransaction());
    db.terminate();
    EXPECT_FALSE(db.isInitialized());

    std::ifstream file(dir / "test.db", std::ios::binary);
    std::string header(16, '\0');
    file.read(header.data(), 16);
    // A short or missing file would leave zero bytes in the buffer, which also differ from the
    // plain header, so the full 16 bytes are required before the comparison means anything.
    ASSERT_EQ(16, file.gcount());
    // An unencrypted SQLite file starts with 15 characters and a zero byte. The explicit length 16
    // keeps that zero byte in the expected string.
    EXPECT_NE(std::string("SQLite format 3\0", 16), header);

    // The key was made on first use and is kept: a second connection reads the same file.
    const std::string key = VL::DBAdapter::obtainDatabaseKey(dir / "test.db").passphrase;
    // 64 hexadecimal digits stand for 32 bytes. The check two lines on admits lower-case digits
    // only, so another spelling of the same bytes would fail.
    EXPECT_EQ(64u, key.size());
    EXPECT_EQ(key, VL::DBAdapter::obtainDatabaseKey(dir / "test.db").passphrase);
    EXPECT_EQ(std::string::npos, key.find_first_not_of("0123456789abcdef"));
    // Readable by its owner only.
    const auto keyFolder = root.registryDir() / "hkey_local_machine" / "software" / "corvane" / "velmora agent" / "database";
    // The mask keeps all the permission bits, special ones included, so the folder must have
    // exactly 0700 and the value file below exactly 0600.
    EXPECT_EQ(std::filesystem::perms(0700), std::filesystem::status(keyFolder).permissions() & std::filesystem::perms::mask);
    EXPECT_EQ(std::filesystem::perms(0600),
              std::filesystem::status(keyFolder / "values.json").permissions() & std::filesystem::perms::mask);
    // The same object may be opened again after terminate. Reading zero rows, and not an error,
    // shows both that the key still fits and that the Settings table was committed.
    ASSERT_EQ(DBCode::OK, db.initialize(dbPath));
    EXPECT_EQ("0", rawText(db.handle(), "SELECT COUNT(*) FROM Settings;"));
}

// Each failing open must leave no handle and no initialized flag, and the same adapter object must
// then be able to open normally.
TEST_F(ConnectionTest, InitializeFailuresLeaveTheConnectionClosed)
{
    MainDBAdapter db(&Logger::instance());
    EXPECT_EQ(DBCode::BadInput, db.initialize(L""));
    EXPECT_FALSE(db.isInitialized());

    {
        // The registry cannot be created below a plain file, not even by root.
        std::ofstream(dir / "plainfile") << "x";
        // The redirect lasts for this block only; the later initialize calls on dbPath use the
        // fixture's own registry again.
        VL::Test::ScopedEnv registry("VL_REGISTRY_DIR", (dir / "plainfile" / "registry").c_str());
        EXPECT_EQ(DBCode::DBAdapterError, db.initialize(dbPath));
        EXPECT_FALSE(db.isInitialized());
        EXPECT_EQ(nullptr, db.handle());
        // The key is obtained before the database file is touched, so a failure there must not
        // leave an empty file behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "test.db"));
    }

    // A file made with one key and opened with another fails on its first statement. The key
    // is kept in memory per registry, so the other key comes from a second registry.
    ASSERT_EQ(DBCode::OK, db.initialize(dbPath));
    ASSERT_EQ(0, VL::Test::rawExec(db.handle(), "CREATE TABLE t(x); INSERT INTO t VALUES (42);"));
    db.terminate();
    {
        VL::Test::ScopedEnv registry("VL_REGISTRY_DIR", (dir / "other-registry").c_str());
        namespace Registry = VL::Platform::Registry;
        // The value has the type and the 64-character length of a real key, so the key lookup
        // accepts it and the failure shows up only when the file is read.
        ASSERT_TRUE(Registry::writeValue(VL::DBAdapter::kDatabaseKeyRegistryKey, VL::DBAdapter::kDatabaseKeyValueName,
                                         Registry::Value::string(std::wstring(64, L'0'))));
        VL::Test::LogCapture log;
        EXPECT_EQ(DBCode::SQLiteError, db.initialize(dbPath));
        EXPECT_FALSE(db.isInitialized());
        EXPECT_EQ(nullptr, db.handle());
        // Content decrypted with the wrong key does not look like a database, so it is classed as
        // corruption. True here therefore does not prove damage: the same file opens again below
        // with its own key.
        EXPECT_TRUE(db.lastOpenFailureIsCorruption());
        // The derived key failed first; the passphrase's failure is what is reported.
        EXPECT_TRUE(log.has(L"The derived key did not open db file", L"DEBUG"));
    }
    // The failed attempt must not have altered the file, so the row written before it is still
    // there.
    ASSERT_EQ(DBCode::OK, db.initialize(dbPath));
    EXPECT_EQ("42", rawText(db.handle(), "SELECT x FROM t;"));
}

// The key's registry folder and its values.json.
std::filesystem::path keyFolderIn(const std::filesystem::path& registry)
{
    // Each level of the registry key is a folder named in lower case, so the path is spelled that
    // way although the key itself is written with capitals.
    return registry / "hkey_local_machine" / "software" / "corvane" / "velmora agent" / "database";
}

// Reads in binary, so comparisons are byte for byte. A file that cannot be opened gives an empty
// string, just like an empty file, so an empty result does not prove that the file exists.
std::string contentOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stored key that is present but cannot be used must stop the open. Making a new one in its
// place would lock out whatever was encrypted with the old one.
TEST_F(ConnectionTest, AKeyThatCannotBeReadIsAnErrorAndReplacesNothing)
{
    namespace Registry = VL::Platform::Registry;
    struct Case {
        const char* what;
        // Runs after the key's folder exists and while the case's registry is in force; the
        // wrong-type case depends on the latter because it writes through the registry functions
        // and ignores the folder.
        std::function<void(const std::filesystem::path& folder)> damage;
    };
    // The returned function holds the pointer, not a copy of the text. That works because the
    // callers pass string literals, which live as long as the program.
    const auto writeRaw = [](const char* text) {
        return [text](const std::filesystem::path& folder) {
            // The temporary stream is closed at the end of the statement, so the bytes are on disk
            // before the adapter looks at them.
            std::ofstream(folder / "values.json", std::ios::binary) << text;
        };
    };
    const std::vector<Case> cases = {
        {"damaged file", writeRaw("{\"DatabaseKey\": {\"type\": \"REG_SZ\", ")},
        {"malformed entry", writeRaw(R"({"DatabaseKey": {"type": "REG_SZ", "data": 5}})")},
        {"wrong type",
         [](const std::filesystem::path&) {
             // A fatal assertion returns only from this lambda. The failure is recorded, but the
             // case goes on with whatever the registry then holds.
             ASSERT_TRUE(Registry::writeValue(VL::DBAdapter::kDatabaseKeyRegistryKey,
                                              VL::DBAdapter::kDatabaseKeyValueName, Registry::Value::dword(7)));
         }},
        {"empty text", writeRaw(R"({"DatabaseKey": {"type": "REG_SZ", "data": ""}})")},
        // Root reads every file; a folder in the file's place cannot be read by anyone.
        {"unreadable", [](const std::filesystem::path& folder) { std::filesystem::create_directory(folder / "values.json"); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives each case its own registry and database, registry-1 with db-1.db for
        // the first, so no key remembered for an earlier case can answer for a later one.
        const auto registry = dir / ("registry-" + std::to_string(++n));
        VL::Test::ScopedEnv env("VL_REGISTRY_DIR", registry.c_str());
        // Creates the folder that the damage step writes into; opening a file stream would not
        // create it.
        ASSERT_TRUE(Registry::createKey(VL::DBAdapter::kDatabaseKeyRegistryKey, Registry::KeyAccess::RootOnly));
        const auto folder = keyFolderIn(registry);
        c.damage(folder);
        // False for the case that puts a folder in the file's place. There is then no content to
        // compare, only the fact that it is still not a regular file.
        const bool isFile = std::filesystem::is_regular_file(folder / "values.json");
        const std::string before = isFile ? contentOf(folder / "values.json") : "";

        const auto file = dir / ("db-" + std::to_string(n) + ".db");
        MainDBAdapter db(&Logger::instance());
        VL::Test::LogCapture log;
        EXPECT_EQ(DBCode::DBAdapterError, db.initialize(widePath(file)));
        EXPECT_FALSE(db.isInitialized());
        // As with a registry that cannot be created, the failure comes before the database file
        // would be made.
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(log.has(L"DBAdapter couldn't obtain the database key", L"ERROR"));
        // Asking again directly gives the same verdict, so the failed initialize neither repaired
        // nor replaced the value. Unusable is a different status from Withheld, which is for a
        // missing key while databases hold content.
        EXPECT_EQ(VL::DBAdapter::DatabaseKey::Status::Unusable, VL::DBAdapter::obtainDatabaseKey(file).status);
        // The stored value is left as it was: no new key, no copy of the damaged file.
        EXPECT_EQ(isFile, std::filesystem::is_regular_file(folder / "values.json"));
        if (isFile) {
            EXPECT_EQ(before, contentOf(folder / "values.json"));
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_EQ(std::string::npos, entry.path().filename().string().find("corrupt")) << entry.path();
        }
    }
}

TEST_F(ConnectionTest, TheKeyCreationLockIsNeverALink)
{
    // A link in the lock's place would make root create a file at its target.
    std::filesystem::create_directories(root.registryDir());
    // The target does not exist, so an open that followed the link and was allowed to create would
    // make the file planted. No database lies in the folder, so the link is the only thing that
    // keeps the key from being made.
    std::filesystem::create_symlink(dir / "planted", root.registryDir() / ".databasekey.lock");
    EXPECT_EQ(VL::DBAdapter::DatabaseKey::Status::Unusable, VL::DBAdapter::obtainDatabaseKey(dir / "test.db").status);
    // symlink_status looks at the name itself and does not follow links, so anything at all in
    // that place would be noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "planted")));
    std::filesystem::remove(root.registryDir() / ".databasekey.lock");
    // Once the link is gone the key is made normally, so the earlier refusal was not remembered.
    EXPECT_EQ(64u, VL::DBAdapter::obtainDatabaseKey(dir / "test.db").passphrase.size());
}

TEST_F(ConnectionTest, TheKeyIsKeptInMemoryAfterItsFirstGoodRead)
{
    MainDBAdapter db(&Logger::instance());
    ASSERT_EQ(DBCode::OK, db.initialize(dbPath));
    ASSERT_EQ(0, VL::Test::rawExec(db.handle(), "CREATE TABLE t(x); INSERT INTO t VALUES (42);"));
    db.terminate();
    // Damage after the first read costs nothing: the file stays readable, the value untouched.
    const auto values = keyFolderIn(root.registryDir()) / "values.json";
    // Cut-off JSON of this kind makes the key unusable when it is met on the first read. Here a
    // good read came before it, so the remembered key is used and the file is not consulted.
    std::ofstream(values, std::ios::binary | std::ios::trunc) << "{\"DatabaseKey\": ";
    ASSERT_EQ(DBCode::OK, db.initialize(dbPath));
    EXPECT_EQ("42", rawText(db.handle(), "SELECT x FROM t;"));
    db.terminate();
    EXPECT_EQ("{\"DatabaseKey\": ", contentOf(values));
}

// Two adapters on one file stand for two competing writers. A lock held by the other side is an
// expected, temporary state, so it has its own result code and is logged below ERROR.
TEST_F(ConnectionTest, SecondWriterGetsTryAgainLoggedAtInfo)
{
    MainDBAdapter first(&Logger::instance());
    MainDBAdapter second(&Logger::instance());
    ASSERT_EQ(DBCode::OK, first.initialize(dbPath));
    ASSERT_EQ(DBCode::OK, second.initialize(dbPath));
    // True asks for BEGIN IMMEDIATE, as the log line below shows, so the write lock is taken here
    // and not at the first write.
    ASSERT_EQ(DBCode::OK, first.beginTransaction(true));
    VL::Test::LogCapture log;
    EXPECT_EQ(DBCode::TryAgain, second.beginTransaction(true));
    // A begin that failed must not mark the connection as being in a transaction, or a later
    // commit or rollback would act on one that does not exist.
    EXPECT_FALSE(second.isInTransaction());
    EXPECT_TRUE(log.has(L"DBAdapter couldn't execute a statement. sql: 'BEGIN IMMEDIATE;'", L"INFO"));
    // The capture is not cleared within this test, so this check has to stand before the statement
    // below that fails with an ERROR on purpose.
    EXPECT_FALSE(log.has(L"couldn't execute", L"ERROR"));
    ASSERT_EQ(DBCode::OK, first.commitTransaction());
    // The refused connection needs no reopening; it gets the lock as soon as the first writer has
    // committed.
    EXPECT_EQ(DBCode::OK, second.beginTransaction(true));
    EXPECT_EQ(DBCode::OK, second.rollbackTransaction());

    // A failing statement of another kind is an ERROR and SQLiteError.
    EXPECT_EQ(DBCode::SQLiteError, first.execute("SELECT * FROM NoSuchTable;", true));
    EXPECT_TRUE(log.has(L"NoSuchTable", L"ERROR"));
}

TEST_F(ConnectionTest, TerminateRollsBackAnOpenTransaction)
{
    MainDBAdapter db(&Logger::instance());
    ASSERT_EQ(DBCode::OK, db.initialize(dbPath));
    // Created outside the transaction, so the table survives the rollback and the final count
    // gives 0 rather than a missing-table error.
    ASSERT_EQ(0, VL::Test::rawExec(db.handle(), "CREATE TABLE t(x);"));
    ASSERT_EQ(DBCode::OK, db.beginTransaction(true));
    ASSERT_EQ(0, VL::Test::rawExec(db.handle(), "INSERT INTO t VALUES (1);"));
    VL::Test::LogCapture log;
    db.terminate();
    EXPECT_TRUE(log.has(L"Rollback returned: OK"));
    // A second terminate is harmless and only leaves a warning, whereas a second initialize ends
    // the process, as the death test at the end shows.
    db.terminate();
    EXPECT_TRUE(log.has(L"DBAdapter is not initialized but somebody wants to terminate it.", L"WARN"));
    ASSERT_EQ(DBCode::OK, db.initialize(dbPath));
    EXPECT_EQ("0", rawText(db.handle(), "SELECT COUNT(*) FROM t;"));
}

TEST_F(ConnectionTest, CheckpointMovesOnlyFramesNoReaderHolds)
{
    MainDBAdapter writer(&Logger::instance());
    MainDBAdapter reader(&Logger::instance());
    ASSERT_EQ(DBCode::OK, writer.initialize(dbPath));
    ASSERT_EQ(0, VL::Test::rawExec(writer.handle(), "CREATE TABLE t(x);"));
    ASSERT_EQ(DBCode::OK, reader.initialize(dbPath));
    // The reader's transaction pins the state before the INSERT. Frames written later must stay in
    // the log, because copying them would overwrite pages that this reader still takes from the
    // database file.
    ASSERT_EQ(DBCode::OK, reader.beginTransaction(false));
    ASSERT_EQ(0, VL::Test::rawExec(writer.handle(), "INSERT INTO t VALUES (1);"));
    int total = 0;
    int moved = 0;
    // A checkpoint that could move only part of the log is still OK. Callers learn whether it was
    // complete by comparing the two counts, not from the return code.
    EXPECT_EQ(DBCode::OK, writer.checkpoint(total, moved));
    EXPECT_GT(total, 0);
    EXPECT_LT(moved, total);
    ASSERT_EQ(DBCode::OK, reader.rollbackTransaction());
    // With the reader gone nothing holds frames back, so every frame in the log is moved and the
    // counts are equal.
    EXPECT_EQ(DBCode::OK, writer.checkpoint(total, moved));
    EXPECT_EQ(total, moved);
}

// Only a key that nothing depends on may be made anew: a database with content beside it (or
// the file to open) could never be read again with a new one.
TEST_F(ConnectionTest, AMissingKeyIsMadeOnlyWhileNoDatabaseHasContent)
{
    using Status = VL::DBAdapter::DatabaseKey::Status;
    struct Case {
        const char* what;
        // The last character of a name can choose what is created: a slash makes a folder, an at
        // sign makes a link whose target is the content, and any other ending makes a file with
        // that content.
        std::vector<std::pair<std::string, std::string>> files;  // name in the data folder, content
        Status status;
        // One warning is expected per empty database file, so three empty files give 3, and one
        // empty file beside a filled one gives 1.
        int emptyWarnings;
        std::vector<std::string> named;  // the files the ERROR names
    };
    // Empty files and folders do not stop a key from being made. Content does, and so does a log
    // that has content without its database, or a link, even one that leads nowhere.
    const std::vector<Case> cases = {
        {"no files", {}, Status::Ok, 0, {}},
        {"all empty", {{"VlAgentMain.db", ""}, {"Siftwell.db", ""}, {"VlAgentMonitor.db", ""}}, Status::Ok, 3, {}},
        {"a sibling with content", {{"VlAgentMain.db", ""}, {"Siftwell.db", "data"}}, Status::Withheld, 1, {"Siftwell.db"}},
        {"only a log with content", {{"VlAgentMonitor.db-wal", "frames"}}, Status::Withheld, 0, {"VlAgentMonitor.db"}},
        {"a folder in a database's place", {{"VlAgentMonitor.db/", ""}}, Status::Ok, 0, {}},
        {"a link in a database's place", {{"Siftwell.db@", "elsewhere.db"}}, Status::Withheld, 0, {"Siftwell.db"}},
        {"the file itself", {{"VlAgentMain.db", "data"}, {"VlAgentMonitor.db", "data"}}, Status::Withheld, 0,
         {"VlAgentMain.db", "VlAgentMonitor.db"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        // A fresh registry per case means that no key is stored or remembered there, so the
        // content of the data folder alone decides.
        const auto registry = dir / ("registry-" + std::to_string(n));
        const auto data = dir / ("data-" + std::to_string(n));
        std::filesystem::create_directories(data);
        VL::Test::ScopedEnv env("VL_REGISTRY_DIR", registry.c_str());
        for (const auto& [name, content] : c.files) {
            if (name.back() == '/') {
                std::filesystem::create_directories(data / name);
            } else if (name.back() == '@') {
                // The target is never created, so the link dangles, and a check that followed it
                // would see nothing. Cutting the last character turns Siftwell.db@ into
                // Siftwell.db.
                std::filesystem::create_symlink(data / content, data / name.substr(0, name.size() - 1));
            } else {
                std::ofstream(data / name, std::ios::binary) << content;
            }
        }

        VL::Test::LogCapture log;
        MainDBAdapter db(&Logger::instance());
        // Only VlAgentMain.db is opened, yet the content of its siblings counts, since a new key
        // would have to serve them as well.
        const DBCode code = db.initialize(widePath(data / "VlAgentMain.db"));
        EXPECT_EQ(c.status == Status::Ok ? DBCode::OK : DBCode::DBAdapterError, code);
        EXPECT_EQ(static_cast<std::size_t>(c.emptyWarnings), log.count(L"is empty; it counts as absent.", L"WARN"));
        // The value file exists exactly when a key was made, so a refused open has stored nothing.
        EXPECT_EQ(c.status == Status::Ok, std::filesystem::exists(keyFolderIn(registry) / "values.json"));
        const auto errors = log.find(L"The database key (value \"DatabaseKey\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane"
                                         L"\\Velmora Agent\\Database) is missing",
                                         L"ERROR");
        // All the files are named in a single ERROR line, so the last case expects one line with
        // two paths in it, not two lines.
        ASSERT_EQ(c.named.empty() ? 0u : 1u, errors.size());
        if (!errors.empty()) {
            EXPECT_NE(std::wstring::npos, errors[0].find(L"restore the key's value from a backup, or move these files away"));
            for (const auto& name : c.named) EXPECT_NE(std::wstring::npos, errors[0].find(widePath(data / name))) << name;
            // The refusal has its own message; the general one, which an unusable key gives, must
            // not be logged on top of it.
            EXPECT_FALSE(log.has(L"DBAdapter couldn't obtain the database key"));
        }
        // Nothing of the data was touched.
        if (c.status != Status::Ok) {
            for (const auto& [name, content] : c.files) {
                // A link entry is skipped because its listed name carries the mark and its content
                // field is a target, not file content.
                if (name.back() != '@') {
                    EXPECT_EQ(content, contentOf(data / name)) << name;
                }
            }
        }
        db.terminate();
    }
}

// A database written before keys were derived here (the passphrase and 4000 rounds, as the
// library derives it) opens with one derivation in this process, however many connections
// follow, and its bytes stay as they are, so every older reader still opens it.
TEST_F(ConnectionTest, OneDerivationPerFileOpensOldDatabasesUnchanged)
{
    const auto file = dir / "old.db";
    // Asking before any database exists makes the key, so the raw connection below and the adapter
    // share one passphrase.
    const std::string key = VL::DBAdapter::obtainDatabaseKey(file).passphrase;
    ASSERT_EQ(64u, key.size());
    // Opens the file without the adapter, letting the library derive the key from the passphrase.
    // The round count must be set after the key and before the first statement that reads the
    // file, because derivation happens then. Any failed step gives the open-failed text, and the
    // handle is closed on either path, since sqlite3_open can hand one back even when it fails.
    const auto rawOpen = [&](const std::string& sql) {
        sqlite3* raw = nullptr;
        std::string result = "<open failed>";
        if (sqlite3_open(file.c_str(), &raw) == SQLITE_OK && sqlite3_key(raw, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
            VL::Test::rawExec(raw, "PRAGMA kdf_iter = 4000;") == SQLITE_OK) {
            result = rawText(raw, sql);
        }
        sqlite3_close(raw);
        return result;
    };
    // WAL mode is recorded in the file, so setting it now means the adapter's own switch to WAL
    // has nothing to change, and the byte comparison at the end can hold.
    ASSERT_EQ("wal", rawOpen("PRAGMA journal_mode = WAL;"));
    ASSERT_EQ("<no row>", rawOpen("CREATE TABLE t(x);"));
    ASSERT_EQ("<no row>", rawOpen("INSERT INTO t VALUES (42);"));
    const std::string before = contentOf(file);
    // The first 16 bytes of an encrypted file hold its salt, so there must be more than that for
    // the test to say anything about stored pages.
    ASSERT_GT(before.size(), 16u);

    VL::Test::LogCapture log;
    // Each pass uses a new adapter. The derived key must therefore outlive the connection that
    // caused it, so that five opens log one derivation.
    for (int i = 0; i < 5; ++i) {
        MainDBAdapter db(&Logger::instance());
        ASSERT_EQ(DBCode::OK, db.initialize(widePath(file)));
        EXPECT_EQ("42", rawText(db.handle(), "SELECT x FROM t;"));
        db.terminate();
    }
    EXPECT_EQ(1u, log.count(L"Derived the key of db file '" + widePath(file) + L"' from its salt.", L"DEBUG"));
    EXPECT_FALSE(log.has(L"did not open"));
    EXPECT_EQ(before, contentOf(file));
    // The passphrase with the library's own derivation still opens the file after the adapter has
    // used it.
    EXPECT_EQ("42", rawOpen("SELECT x FROM t;"));
}

// A kept key belongs to the salt it was derived from: a file replaced since (a new salt, read
// through SQLite's own descriptor) gets its own key, derived once, and opens at once.
TEST_F(ConnectionTest, AReplacedFileGetsItsOwnDerivedKey)
{
    // Leaves a closed database holding one row with the given value. Its fatal assertions return
    // from the lambda only, so a failure inside is recorded and the test goes on.
    const auto make = [&](const std::filesystem::path& file, int value) {
        MainDBAdapter db(&Logger::instance());
        ASSERT_EQ(DBCode::OK, db.initialize(widePath(file)));
        ASSERT_EQ(0, VL::Test::rawExec(db.handle(), "CREATE TABLE t(x); INSERT INTO t VALUES (" + std::to_string(value) + ");"));
        db.terminate();
        // The second open derives and keeps the file's key.
        ASSERT_EQ(DBCode::OK, db.initialize(widePath(file)));
        db.terminate();
    };
    make(dbPath, 1);
    make(dir / "other.db", 2);
    // Replaces the file under a path whose key is already remembered: the path stays, the salt
    // changes. Both databases are closed first, because SQLite finds a log by name and could take
    // one left from the old file for the new one's.
    std::filesystem::rename(dir / "other.db", dir / "test.db");

    VL::Test::LogCapture log;
    MainDBAdapter db(&Logger::instance());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(DBCode::OK, db.initialize(dbPath));
        EXPECT_EQ("2", rawText(db.handle(), "SELECT x FROM t;"));
        db.terminate();
    }
    // Zero lines would mean the old key was used without a look at the salt, three that nothing
    // was kept. One is expected even though this salt was already derived under the name other.db.
    EXPECT_EQ(1u, log.count(L"Derived the key of db file '" + dbPath + L"' from its salt.", L"DEBUG"));
    EXPECT_FALSE(log.has(L"did not open"));
    EXPECT_FALSE(log.has(L"DBAdapter couldn't", L"ERROR"));
}

// A full disk fails the COMMIT; whether SQLite then still holds the transaction or has rolled
// it back, the connection follows SQLite's word and takes the next transaction.
TEST_F(ConnectionTest, AFullDiskFailsTheCommitAndLeavesTheConnectionUsable)
{
    const auto disk = dir / "small";
    // The body runs on a disk of 524288 bytes. A non-empty return is the reason why no such disk
    // could be set up, and the test is then skipped rather than failed.
    const std::string refused = VL::Test::SmallDisk::run(disk, 512 * 1024, [&] {
        MainDBAdapter db(&Logger::instance());
        ASSERT_EQ(DBCode::OK, db.initialize(widePath(disk / "test.db")));
        // The table has to exist before the disk is filled, so that only the inserts below meet
        // the lack of space.
        ASSERT_EQ(0, VL::Test::rawExec(db.handle(), "CREATE TABLE t(x);"));
        VL::Test::SmallDisk::fill(disk);
        // Small enough to stay in the page cache until COMMIT, and larger than any slack.
        for (const char* rows : {"INSERT INTO t VALUES (zeroblob(200000));",
                                 "INSERT INTO t SELECT zeroblob(20000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                 "SELECT i + 1 FROM n WHERE i < 100) SELECT i FROM n);"}) {
            SCOPED_TRACE(rows);
            ASSERT_EQ(DBCode::OK, db.beginTransaction(true));
            const int inserted = VL::Test::rawExec(db.handle(), rows);
            // If the INSERT itself already fails, no commit is tried and the case counts as the
            // same error, so the test does not depend on which step runs out of space first.
            const DBCode committed = inserted == SQLITE_OK ? db.commitTransaction() : DBCode::SQLiteError;
            EXPECT_EQ(DBCode::SQLiteError, committed);
            // sqlite3_get_autocommit returns 0 while a transaction is open, so the adapter's flag
            // has to agree with SQLite whichever way the failed commit ended.
            EXPECT_EQ(sqlite3_get_autocommit(db.handle()) == 0, db.isInTransaction());
            // The rollback must report OK even when SQLite has already rolled back by itself, so
            // callers can use one cleanup path after any failed commit.
            EXPECT_EQ(DBCode::OK, db.rollbackTransaction());
            EXPECT_FALSE(db.isInTransaction());
        }
        EXPECT_EQ("0", rawText(db.handle(), "SELECT COUNT(*) FROM t;"));
        VL::Test::SmallDisk::release(disk);
        // The same connection, without reopening, must store the row that failed before, and the
        // count of 1 shows that none of the refused rows came back with it.
        ASSERT_EQ(DBCode::OK, db.beginTransaction(true));
        ASSERT_EQ(0, VL::Test::rawExec(db.handle(), "INSERT INTO t VALUES (zeroblob(200000));"));
        EXPECT_EQ(DBCode::OK, db.commitTransaction());
        EXPECT_EQ("1", rawText(db.handle(), "SELECT COUNT(*) FROM t;"));
        db.terminate();
    });
    if (!refused.empty()) GTEST_SKIP() << "no small disk of our own: " << refused;
}

TEST(ConnectionDeathTest, SecondInitializeIsMisuse)
{
    // This style starts the test program anew for the child and runs the test up to the fatal
    // statement there, instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VL::Test::PrivateRoot root;
    VL::Test::TempDir dir;
    MainDBAdapter db(&Logger::instance());
    ASSERT_EQ(DBCode::OK, db.initialize(widePath(dir / "a.db")));
    EXPECT_DEATH(db.initialize(widePath(dir / "a.db")), "Misused!");
}

}  // namespace
