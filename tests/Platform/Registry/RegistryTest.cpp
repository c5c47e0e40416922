#include "Platform/Registry/Registry.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace Reg = VL::Platform::Registry;
using Reg::Result;
using Reg::Value;
using Reg::ValueType;

namespace {

const std::wstring kKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Runs `body` in a child process as the unprivileged user 65534 (when we are root) and
// returns its exit code.
int runAsNobody(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class RegistryTest : public ::testing::Test {
protected:
    std::filesystem::path keyFolder() const {
        return root.registryDir() / "hkey_local_machine" / "software" / "corvane" / "velmora agent";
    }
    nlohmann::json storedValues() const { return nlohmann::json::parse(readFile(keyFolder() / "values.json")); }

    VL::Test::PrivateRoot root;
};

TEST_F(RegistryTest, EveryTypeRoundTripsAndIsStoredInTheDocumentedForm) {
    struct Case {
        const wchar_t* name;
        Value value;
        std::vector<std::uint8_t> bytes;  // as Windows would hand them out
        nlohmann::json stored;
    };
    const std::vector<Case> cases = {
        {L"Text", Value::string(L"ab"), {'a', 0, 'b', 0, 0, 0}, {{"type", "REG_SZ"}, {"data", "ab"}}},
        {L"Wide", Value::string(L"\u00e9\U0001F600"), {0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0},
         {{"type", "REG_SZ"}, {"data", "\u00e9\U0001F600"}}},
        {L"Expand", Value::expandString(L"%X%"), {'%', 0, 'X', 0, '%', 0, 0, 0},
         {{"type", "REG_EXPAND_SZ"}, {"data", "%X%"}}},
        {L"Multi", Value::multiString({L"a", L"bc"}), {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0},
         {{"type", "REG_MULTI_SZ"}, {"data", {"a", "bc"}}}},
        {L"NoStrings", Value::multiString({}), {0, 0}, {{"type", "REG_MULTI_SZ"}, {"data", nlohmann::json::array()}}},
        {L"Flag", Value::dword(0x01020304), {4, 3, 2, 1}, {{"type", "REG_DWORD"}, {"data", 0x01020304}}},
        {L"Big", Value::qword(0xFFFFFFFFFFFFFFFFull), std::vector<std::uint8_t>(8, 0xFF),
         {{"type", "REG_QWORD"}, {"data", 0xFFFFFFFFFFFFFFFFull}}},
        {L"Blob", Value::binary({0x00, 0xAB, 0x7F}), {0x00, 0xAB, 0x7F}, {{"type", "REG_BINARY"}, {"data", "00ab7f"}}},
        {L"", Value::string(L"default"), {}, {{"type", "REG_SZ"}, {"data", "default"}}},
    };
    nlohmann::json expected = nlohmann::json::object();
    for (const auto& c : cases) {
        ASSERT_TRUE(Reg::writeValue(kKey, c.name, c.value)) << c.stored;
        expected[std::string(c.name, c.name + std::wcslen(c.name))] = c.stored;
    }
    for (const auto& c : cases) {
        Result r = Result::Failed;
        auto read = Reg::readValue(kKey, c.name, &r);
        ASSERT_TRUE(read.has_value()) << c.stored;
        EXPECT_EQ(r, Result::Ok);
        EXPECT_EQ(read->type, c.value.type);
        if (!c.bytes.empty()) {
            EXPECT_EQ(read->data, c.bytes) << c.stored;
        }
        EXPECT_EQ(*read, c.value) << c.stored;
    }
    // The non-ASCII names in the table are none, so the narrow copy above is exact.
    EXPECT_EQ(storedValues(), expected);

    EXPECT_EQ(Reg::readValue(kKey, L"Wide")->asString(), L"\u00e9\U0001F600");
    EXPECT_EQ(Reg::readValue(kKey, L"Multi")->asMultiString(), (std::vector<std::wstring>{L"a", L"bc"}));
    EXPECT_EQ(Reg::readValue(kKey, L"Flag")->asDword(), 0x01020304u);
    EXPECT_EQ(Reg::readValue(kKey, L"Flag")->asString(), std::nullopt);
    EXPECT_EQ(Reg::listValueNames(kKey).size(), cases.size());
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    ASSERT_TRUE(Reg::writeValue(L"HKLM\\Software\\Corvane\\VELMORA AGENT\\", L"ServerHost", Value::string(L"one")));
    ASSERT_TRUE(Reg::writeValue(kKey, L"SERVERHOST", Value::string(L"two")));
    EXPECT_TRUE(std::filesystem::is_directory(keyFolder()));
    EXPECT_EQ(Reg::listValueNames(kKey), std::vector<std::wstring>{L"ServerHost"});
    EXPECT_EQ(Reg::readValue(L"hkey_local_machine\\software\\corvane\\velmora agent", L"serverhost")->asString(), L"two");
    // Latin-1 letters fold too.
    ASSERT_TRUE(Reg::writeValue(kKey, L"\u00c9t\u00e9", Value::dword(1)));
    EXPECT_TRUE(Reg::readValue(kKey, L"\u00e9T\u00c9").has_value());
}

TEST_F(RegistryTest, MissingInvalidAndDeletedAreTold) {
    Result r = Result::Ok;
    EXPECT_FALSE(Reg::readValue(kKey, L"X", &r));
    EXPECT_EQ(r, Result::NotFound);
    EXPECT_FALSE(Reg::keyExists(kKey, &r));
    EXPECT_EQ(r, Result::NotFound);
    EXPECT_FALSE(Reg::deleteValue(kKey, L"X", &r));
    EXPECT_EQ(r, Result::NotFound);

    ASSERT_TRUE(Reg::createKey(kKey));
    EXPECT_FALSE(Reg::readValue(kKey, L"X", &r));
    EXPECT_EQ(r, Result::NotFound);
    EXPECT_FALSE(Reg::writeValue(kKey, L"X", Value{ValueType::Dword, {1, 2, 3}}, &r));
    EXPECT_EQ(r, Result::InvalidData);
    EXPECT_FALSE(Reg::writeValue(kKey, L"X", Value{ValueType::String, {'a'}}, &r));
    EXPECT_EQ(r, Result::InvalidData);
    EXPECT_FALSE(Reg::writeValue(kKey, std::wstring(L"a\0b", 3), Value::dword(1), &r));
    EXPECT_EQ(r, Result::InvalidName);
    // An empty string ends a REG_MULTI_SZ list: what follows it would be lost, so such a list
    // (or one whose bytes run on after the final terminator) is refused.
    const Value multiWithEmpty = Value::multiString({L"a", L"", L"c"});
    Value multiRunningOn = Value::multiString({L"a"});
    multiRunningOn.data.insert(multiRunningOn.data.end(), {'b', 0});
    for (const Value& bad : {multiWithEmpty, multiRunningOn}) {
        EXPECT_FALSE(Reg::writeValue(kKey, L"List", bad, &r));
        EXPECT_EQ(r, Result::InvalidData);
    }
    EXPECT_FALSE(Reg::readValue(kKey, L"List"));

    ASSERT_TRUE(Reg::writeValue(kKey, L"Keep", Value::dword(1)));
    ASSERT_TRUE(Reg::writeValue(kKey, L"Gone", Value::dword(2)));
    EXPECT_TRUE(Reg::deleteValue(kKey, L"GONE"));
    EXPECT_FALSE(Reg::readValue(kKey, L"Gone"));
    EXPECT_EQ(Reg::listValueNames(kKey), std::vector<std::wstring>{L"Keep"});

    ASSERT_TRUE(Reg::createKey(kKey + L"\\Trakel\\Deep"));
    ASSERT_TRUE(Reg::createKey(kKey + L"\\Alpha"));
    EXPECT_EQ(Reg::listSubkeys(kKey), (std::vector<std::wstring>{L"alpha", L"trakel"}));
    EXPECT_TRUE(Reg::deleteKey(kKey + L"\\TRAKEL"));
    EXPECT_FALSE(Reg::keyExists(kKey + L"\\Trakel\\Deep"));
    EXPECT_EQ(Reg::listSubkeys(kKey), std::vector<std::wstring>{L"alpha"});
    EXPECT_FALSE(Reg::deleteKey(L"HKEY_LOCAL_MACHINE", &r));
    EXPECT_EQ(r, Result::InvalidName);
}

TEST_F(RegistryTest, NamesThatCouldLeaveTheTreeAreRefused) {
    const std::vector<std::wstring> refused = {
        L"", L"\\\\", L"..", L"HKLM\\..", L"HKLM\\..\\..\\escaped", L"HKLM\\.", L"HKLM\\a/../../b",
        L"HKLM\\a\\\\b", L"HKLM\\values.json", L"HKLM\\Values.JSON.lock", std::wstring(L"HKLM\\a\0b", 8),
    };
    for (const auto& key : refused) {
        Result r = Result::Ok;
        EXPECT_FALSE(Reg::writeValue(key, L"V", Value::dword(1), &r)) << std::string(key.begin(), key.end());
        EXPECT_EQ(r, Result::InvalidName);
        EXPECT_FALSE(Reg::createKey(key, Reg::KeyAccess::Normal, &r));
        EXPECT_EQ(r, Result::InvalidName);
    }
    // Nothing appeared beside the registry folder.
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
        EXPECT_EQ(entry.path().filename(), "registry");
    }
}

TEST_F(RegistryTest, DamagedFileAndEntriesReadAsDamagedNotMissing) {
    ASSERT_TRUE(Reg::createKey(kKey));
    const std::string garbage = "{\"Half\": {\"type\": \"REG_SZ\", ";
    writeFile(keyFolder() / "values.json", garbage);
    Result r = Result::Ok;
    EXPECT_FALSE(Reg::readValue(kKey, L"Half", &r));
    EXPECT_EQ(r, Result::Damaged);
    EXPECT_FALSE(Reg::readValue(kKey, L"Absent", &r));
    EXPECT_EQ(r, Result::Damaged);
    EXPECT_TRUE(Reg::listValueNames(kKey, &r).empty());
    EXPECT_EQ(r, Result::Damaged);

    ASSERT_TRUE(Reg::writeValue(kKey, L"New", Value::dword(7)));
    EXPECT_EQ(Reg::readValue(kKey, L"New")->asDword(), 7u);
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(keyFolder())) {
        if (entry.path().filename().string().rfind("values.json.corrupt.", 0) == 0) {
            ++copies;
            EXPECT_EQ(readFile(entry.path()), garbage);
        }
    }
    EXPECT_EQ(copies, 1);

    // A malformed entry in a readable file reads as damaged, is left out of the list and
    // survives other writes; a missing one next to it is still missing.
    writeFile(keyFolder() / "values.json",
              R"({"Bad": {"type": "REG_DWORD", "data": "x"}, "Odd": {"type": "REG_BINARY", "data": "abc"},)"
              R"( "Ok": {"type": "REG_DWORD", "data": 5}})");
    EXPECT_FALSE(Reg::readValue(kKey, L"Bad", &r));
    EXPECT_EQ(r, Result::Damaged);
    EXPECT_FALSE(Reg::readValue(kKey, L"odd", &r));
    EXPECT_EQ(r, Result::Damaged);
    EXPECT_FALSE(Reg::readValue(kKey, L"Absent", &r));
    EXPECT_EQ(r, Result::NotFound);
    EXPECT_EQ(Reg::listValueNames(kKey, &r), std::vector<std::wstring>{L"Ok"});
    EXPECT_EQ(r, Result::Ok);
    ASSERT_TRUE(Reg::writeValue(kKey, L"More", Value::dword(1)));
    auto stored = storedValues();
    EXPECT_EQ(stored["Bad"]["data"], "x");
    EXPECT_EQ(stored["Odd"]["data"], "abc");
    EXPECT_EQ(stored["Ok"]["data"], 5);
}

TEST_F(RegistryTest, OneOwnerOnlyCopyIsKeptPerDamagedContent) {
    ASSERT_TRUE(Reg::createKey(kKey));
    const auto copies = [this] {
        std::map<std::string, std::string> found;  // file name -> content
        for (const auto& entry : std::filesystem::directory_iterator(keyFolder())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("values.json.corrupt.", 0) == 0) {
                found[name] = readFile(entry.path());
                EXPECT_EQ(modeOf(entry.path()), 0600u) << name;
            }
        }
        return found;
    };
    const std::string first = "{\"A\": ";
    const std::string second = "not json at all";
    // The same damage met by two writers and the check: one copy. New damage: a second one.
    for (const std::string* garbage : {&first, &first, &second}) {
        writeFile(keyFolder() / "values.json", *garbage);
        const Reg::DamagedValues check = Reg::keepDamagedValues(kKey);
        EXPECT_TRUE(check.damaged);
        EXPECT_EQ(check.copyResult, Result::Ok);
        ASSERT_TRUE(std::filesystem::exists(check.copy)) << check.copy;
        EXPECT_EQ(readFile(check.copy), *garbage);
        ASSERT_TRUE(Reg::writeValue(kKey, L"V", Value::dword(1)));
    }
    const auto kept = copies();
    ASSERT_EQ(kept.size(), 2u);
    std::set<std::string> contents;
    for (const auto& [name, content] : kept) contents.insert(content);
    EXPECT_EQ(contents, (std::set<std::string>{first, second}));
    // The live file holds the new value (the key is Normal, so it stays world-readable).
    EXPECT_EQ(modeOf(keyFolder() / "values.json"), 0644u);
    const Reg::DamagedValues healthy = Reg::keepDamagedValues(kKey);
    EXPECT_FALSE(healthy.damaged);
    EXPECT_TRUE(healthy.copy.empty());
}

TEST_F(RegistryTest, LinksAndSpecialFilesInAKeyAreNeverFollowed) {
    ASSERT_TRUE(Reg::createKey(kKey));
    const auto secret = root.path() / "secret";
    writeFile(secret, "root:$6$hash:19000:0:99999:7:::\n");
    ::chmod(secret.c_str(), 0640);
    const auto values = keyFolder() / "values.json";
    const auto lock = keyFolder() / "values.json.lock";
    const auto noCopies = [this] {
        for (const auto& entry : std::filesystem::directory_iterator(keyFolder())) {
            EXPECT_EQ(entry.path().filename().string().find("corrupt"), std::string::npos) << entry.path();
        }
    };
    Result r = Result::Ok;

    // values.json linked to another file: not read, not copied, not replaced.
    std::filesystem::create_symlink(secret, values);
    EXPECT_FALSE(Reg::readValue(kKey, L"root", &r));
    EXPECT_EQ(r, Result::Failed);
    EXPECT_FALSE(Reg::keepDamagedValues(kKey).damaged);
    EXPECT_FALSE(Reg::writeValue(kKey, L"V", Value::dword(1), &r));
    EXPECT_EQ(r, Result::Failed);
    EXPECT_TRUE(std::filesystem::is_symlink(values));
    noCopies();
    // Narrowing the key to root-only changes the link's target neither.
    EXPECT_TRUE(Reg::createKey(kKey, Reg::KeyAccess::RootOnly));
    EXPECT_EQ(modeOf(secret), 0640u);
    std::filesystem::remove(values);

    // A FIFO in its place: refused at once instead of waiting for a writer. A child with an
    // alarm bounds the wait should the open block.
    ASSERT_EQ(::mkfifo(values.c_str(), 0600), 0);
    const auto boundedRead = [] {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(10);
            Result childResult = Result::Ok;
            bool read = Reg::readValue(kKey, L"V", &childResult).has_value();
            ::_exit(!read && childResult == Result::Failed ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    EXPECT_EQ(boundedRead(), 0);
    std::filesystem::remove(values);

    // The lock linked to a path that does not exist: nothing is made at the link's target.
    const auto planted = root.path() / "planted";
    std::filesystem::remove(lock);
    std::filesystem::create_symlink(planted, lock);
    EXPECT_FALSE(Reg::writeValue(kKey, L"V", Value::dword(1), &r));
    EXPECT_EQ(r, Result::Failed);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted)));
    std::filesystem::remove(lock);
    // ... nor is a FIFO taken for a lock.
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    EXPECT_FALSE(Reg::writeValue(kKey, L"V", Value::dword(1), &r));
    EXPECT_EQ(r, Result::Failed);
    std::filesystem::remove(lock);

    ASSERT_TRUE(Reg::writeValue(kKey, L"V", Value::dword(1)));
    EXPECT_EQ(Reg::readValue(kKey, L"V")->asDword(), 1u);
    EXPECT_EQ(readFile(secret), "root:$6$hash:19000:0:99999:7:::\n");
}

TEST_F(RegistryTest, AWriteThatWouldPassTheReadLimitIsRefused) {
    // A file just below the 16 MiB that readers accept; one more value would pass it.
    ASSERT_TRUE(Reg::createKey(kKey));
    const std::string head = R"({"Big": {"type": "REG_SZ", "data": ")";
    const std::string tail = "\"}}";
    const std::string full = head + std::string(16 * 1024 * 1024 - head.size() - tail.size() - 8, 'a') + tail;
    writeFile(keyFolder() / "values.json", full);
    Result r = Result::Ok;
    EXPECT_FALSE(Reg::writeValue(kKey, L"Small", Value::dword(1), &r));
    EXPECT_EQ(r, Result::TooLarge);
    // Unchanged, so the key stays readable (parsing 16 MiB is slow under the sanitizers, so the
    // bytes are compared instead of read back).
    EXPECT_EQ(readFile(keyFolder() / "values.json"), full);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoValues) {
    ASSERT_TRUE(Reg::createKey(kKey));
    constexpr int kWrites = 60;
    std::vector<pid_t> children;
    for (char who : {'A', 'B', 'C'}) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kWrites; ++i) {
                std::wstring name = std::wstring(1, static_cast<wchar_t>(who)) + std::to_wstring(i);
                if (!Reg::writeValue(kKey, name, Value::dword(static_cast<std::uint32_t>(i)))) ::_exit(1);
                if (!Reg::writeValue(kKey, std::wstring(L"Last") + static_cast<wchar_t>(who), Value::dword(static_cast<std::uint32_t>(i)))) ::_exit(1);
            }
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto stored = storedValues();
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(3 * kWrites + 3));
    for (const char* who : {"A", "B", "C"}) {
        EXPECT_EQ(stored[std::string("Last") + who]["data"], kWrites - 1);
        EXPECT_EQ(stored[std::string(who) + "17"]["data"], 17);
    }
    for (const auto& entry : std::filesystem::directory_iterator(keyFolder())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST_F(RegistryTest, RootOnlyKeysAreClosedToOthers) {
    const std::wstring secret = kKey + L"\\Secret";
    ASSERT_TRUE(Reg::createKey(secret, Reg::KeyAccess::RootOnly));
    ASSERT_TRUE(Reg::writeValue(secret, L"Key", Value::binary({1, 2, 3})));
    ASSERT_TRUE(Reg::writeValue(kKey, L"Open", Value::dword(1)));
    EXPECT_EQ(modeOf(keyFolder() / "secret"), 0700u);
    EXPECT_EQ(modeOf(keyFolder() / "secret" / "values.json"), 0600u);
    EXPECT_EQ(modeOf(keyFolder()), 0755u);
    EXPECT_EQ(modeOf(keyFolder() / "values.json"), 0644u);

    // An existing open key asked for as root-only is narrowed, never widened again.
    const std::wstring later = kKey + L"\\Later";
    ASSERT_TRUE(Reg::writeValue(later, L"V", Value::dword(1)));
    ASSERT_TRUE(Reg::createKey(later, Reg::KeyAccess::RootOnly));
    ASSERT_TRUE(Reg::createKey(later, Reg::KeyAccess::Normal));
    ASSERT_TRUE(Reg::writeValue(later, L"W", Value::dword(2)));
    EXPECT_EQ(modeOf(keyFolder() / "later"), 0700u);
    EXPECT_EQ(modeOf(keyFolder() / "later" / "values.json"), 0600u);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    // Exit codes: 0 all as expected, else the number of the failed check.
    int code = runAsNobody([&] {
        Result r = Result::Ok;
        if (Reg::readValue(secret, L"Key", &r) || r != Result::AccessDenied) return 1;
        if (!Reg::readValue(kKey, L"Open", &r) || r != Result::Ok) return 2;
        if (Reg::writeValue(kKey, L"Open", Value::dword(2), &r) || r != Result::AccessDenied) return 3;
        if (Reg::deleteValue(kKey, L"Open", &r) || r != Result::AccessDenied) return 4;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Reg::readValue(kKey, L"Open")->asDword(), 1u);
}

TEST_F(RegistryTest, WatchReportsValueAndSubkeyChangesAndDeletion) {
    Reg::KeyWatch missing(kKey);
    EXPECT_FALSE(missing.valid());

    ASSERT_TRUE(Reg::createKey(kKey));
    Reg::KeyWatch watch(kKey);
    ASSERT_TRUE(watch.valid());
    using Event = Reg::KeyWatch::Event;
    EXPECT_EQ(watch.wait(std::chrono::milliseconds(0)), Event::Timeout);

    ASSERT_TRUE(Reg::writeValue(kKey, L"LogLevel", Value::string(L"WARN")));
    EXPECT_EQ(watch.wait(std::chrono::seconds(5)), Event::Changed);
    EXPECT_EQ(watch.consume(), Event::Timeout);  // one write, one report

    ASSERT_TRUE(Reg::createKey(kKey + L"\\Sub"));
    EXPECT_EQ(watch.wait(std::chrono::seconds(5)), Event::Changed);
    // A subkey's own values are not this key's change.
    ASSERT_TRUE(Reg::writeValue(kKey + L"\\Sub", L"X", Value::dword(1)));
    EXPECT_EQ(watch.wait(std::chrono::milliseconds(50)), Event::Timeout);

    ASSERT_TRUE(Reg::deleteKey(kKey));
    Event ev = watch.wait(std::chrono::seconds(5));
    if (ev == Event::Changed) ev = watch.wait(std::chrono::seconds(5));  // the values file went first
    EXPECT_EQ(ev, Event::Deleted);
}

}  // namespace
