/*
 * Writes values into a private registry root and checks what the agent's settings functions make
 * of them. A test first calls set on the agent key or its Trakel subkey, then a getter, and
 * compares the result. Where a default matters, the getter runs before the first write. The last
 * two tests cover a read that also removes its value, once with and once without the right to
 * write.
 */
#include "VlAgentCommon/Registry/RegistrySettings.h"

#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace Reg = VL::Platform::Registry;
using Reg::Value;
using VL::Enums::LogLevel;

namespace {

// The fixture writes with the hive name in front, while queryRegistryString gets the path below
// the hive with a trailing backslash. Both spellings must keep naming the same key, or the reads
// find nothing.
const std::wstring kAgent = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";
const std::wstring kTrakel = kAgent + L"\\Trakel";

// Runs `body` in a child as the unprivileged user 65534 and returns its exit code.
int runAsNobody(const std::function<int()>& body) {
    // The group goes first, because after setuid the process has no right left to change its
    // group. The child leaves through _exit, so it runs neither the parent's exit handlers nor the
    // rest of the test program. Code 100 means the change of user failed, which keeps it apart
    // from the codes 0 to 2 of the body used below.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 101 stands for a child that did not exit by itself, for example one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Sets a path's mode for the life of the object and puts the old one back, so the check that
// follows (and the removal of the test's folder) finds it as before.
class ScopedMode {
public:
    // Members are initialised in the order of their declaration, so _path is set before _old reads
    // the mode through it. Swapping the two fields would query an empty path.
    ScopedMode(std::filesystem::path path, std::filesystem::perms mode)
        : _path(std::move(path)), _old(std::filesystem::status(_path).permissions()) {
        std::filesystem::permissions(_path, mode);
    }
    ~ScopedMode() {
        std::error_code ec;
        // The error_code form keeps a failed restore from throwing out of the destructor.
        std::filesystem::permissions(_path, _old, ec);
    }
    // A copy would restore the old mode a second time, possibly while the other object still needs
    // the new one.
    ScopedMode(const ScopedMode&) = delete;
    ScopedMode& operator=(const ScopedMode&) = delete;

private:
    std::filesystem::path _path;
    std::filesystem::perms _old;
};

class RegistrySettingsTest : public ::testing::Test {
protected:
    // A failed ASSERT_TRUE leaves just this helper. The calling test is marked as failed but runs
    // on.
    void set(const std::wstring& key, const std::wstring& name, const Value& v) {
        ASSERT_TRUE(Reg::writeValue(key, name, v));
    }
    // GoogleTest builds a new fixture object for each test, so every test starts with its own root
    // and sees no values of another.
    VL::Test::PrivateRoot root;
};

TEST_F(RegistrySettingsTest, StringReadsFollowTheBufferAndRawByteRules) {
    struct Case {
        const char* what;
        Value value;
        bool read;
        std::wstring text;
    };
    // The limit is 256 bytes. 127 characters and the terminator take 127 * 2 + 2 = 256 bytes and
    // fit; 128 characters need 258. Raw bytes carry no terminator, so 256 of them give 128
    // characters, each made of two 'z' bytes, 0x7a7a. DWORD 1 is stored as 1, 0, 0, 0, which reads
    // as the character U+0001 followed by a terminator.
    const std::vector<Case> cases = {
        {"127 characters fit", Value::string(std::wstring(127, L'x')), true, std::wstring(127, L'x')},
        {"128 characters do not", Value::string(std::wstring(128, L'x')), false, L""},
        {"empty text", Value::string(L""), true, L""},
        {"expandable text", Value::expandString(L"%P%"), true, L"%P%"},
        {"DWORD 1 as text", Value::dword(1), true, L"\u0001"},
        {"DWORD 0 as text", Value::dword(0), true, L""},
        {"lists give their first text", Value::multiString({L"a", L"b"}), true, L"a"},
        {"bytes without terminator", Value::binary({'A', 0, 'B', 0}), true, L"AB"},
        {"odd last byte ignored", Value::binary({'A', 0, 'B'}), true, L"A"},
        {"256 bytes fit", Value::binary(std::vector<std::uint8_t>(256, 'z')), true, std::wstring(128, L'\u7a7a')},
        {"257 bytes do not", Value::binary(std::vector<std::uint8_t>(257, 'z')), false, L""},
        {"no bytes", Value::binary({}), true, L""},
    };
    for (const auto& c : cases) {
        set(kAgent, L"V", c.value);
        // The marker tells a refused read, which must leave the argument alone, from a successful
        // read of empty text.
        std::wstring out = L"untouched";
        EXPECT_EQ(queryRegistryString(L"SOFTWARE\\Corvane\\Velmora Agent\\", L"V", out), c.read) << c.what;
        EXPECT_EQ(out, c.read ? c.text : L"untouched") << c.what;
        // The form without an output argument reports a refused read as empty text. The lower-case
        // name shows that value names match without regard to case.
        EXPECT_EQ(queryRegistryString(L"SOFTWARE\\Corvane\\Velmora Agent\\", L"v"), c.text) << c.what;
    }
    std::wstring out = L"untouched";
    EXPECT_FALSE(queryRegistryString(L"SOFTWARE\\Nowhere\\", L"V", out));
    EXPECT_FALSE(queryRegistryString(L"SOFTWARE\\Corvane\\Velmora Agent\\", L"Missing", out));
    EXPECT_EQ(out, L"untouched");
}

TEST_F(RegistrySettingsTest, AgentStringGettersReadTheirOwnValue) {
    const std::vector<std::pair<const wchar_t*, std::function<std::wstring()>>> getters = {
        {L"Application Path", getApplicationPath}, {L"Build", getBuild},
        {L"Version", getVersion},                  {L"ServerHost", getServerHost},
        {L"ProxyHost", getProxyHost},              {L"ProxyMode", getProxyMode},
        {L"AddonName", getAddonName},
        {L"AddonGroup", getAddonGroup},
    };
    for (const auto& [name, getter] : getters) EXPECT_EQ(getter(), L"") << name;
    EXPECT_EQ(getApplicationPathWithBackslash(), L"");
    // Each value holds its own name in angle brackets, and all are written before the first is
    // read back, so a getter that reads a neighbour's value is caught.
    for (const auto& [name, getter] : getters) set(kAgent, name, Value::string(std::wstring(L"<") + name + L">"));
    for (const auto& [name, getter] : getters) EXPECT_EQ(getter(), std::wstring(L"<") + name + L">") << name;
    // Still empty although the agent key is now filled: this value is read from the Trakel subkey.
    EXPECT_EQ(getScanPath(), L"");
    set(kTrakel, L"ScanPath", Value::string(L"C:\\scan"));
    EXPECT_EQ(getScanPath(), L"C:\\scan");
}

TEST_F(RegistrySettingsTest, ApplicationPathGetsOneTrailingBackslash) {
    // An empty path must stay empty. Adding a backslash to it would turn a missing setting into
    // the root of a drive.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"C:\\Program Files\\Velmora", L"C:\\Program Files\\Velmora\\"},
        {L"C:\\Program Files\\Velmora\\", L"C:\\Program Files\\Velmora\\"},
        {L"", L""},
    };
    for (const auto& [stored, expected] : cases) {
        set(kAgent, L"Application Path", Value::string(stored));
        EXPECT_EQ(getApplicationPathWithBackslash(), expected);
        EXPECT_EQ(getApplicationPath(), stored);
    }
}

TEST_F(RegistrySettingsTest, SwitchesCompareTheWholeText) {
    EXPECT_FALSE(isDebugService());
    EXPECT_FALSE(isXpProcessProtect());
    struct Case {
        Value value;
        bool debug;
        bool protect;
    };
    // The debug switches need exactly "73" and the protect switch exactly "1"; a space on either
    // side turns them off. DWORD 1 is the character U+0001, not the digit, so it switches nothing
    // on. The last DWORD spells "73" in its four bytes and counts even without a terminator.
    const std::vector<Case> cases = {
        {Value::string(L"73"), true, false},  {Value::string(L"73 "), false, false},
        {Value::string(L" 73"), false, false}, {Value::string(L"7"), false, false},
        {Value::string(L"1"), false, true},   {Value::string(L"1 "), false, false},
        {Value::dword(1), false, false},      {Value::dword(0x00330037), true, false},  // bytes 7, 0, 3, 0
    };
    for (const auto& c : cases) {
        // This text serves just as a label in failure messages.
        auto text = c.value.asString().value_or(L"(dword)");
        for (const wchar_t* name : {L"DebugService", L"DebugUI", L"DebugUINotify", L"DebugScan"}) {
            set(kTrakel, name, c.value);
        }
        set(kTrakel, L"XpProcessProtect", c.value);
        EXPECT_EQ(isDebugService(), c.debug) << std::string(text.begin(), text.end());
        EXPECT_EQ(isDebugSwitchOn(L"DebugUINotify"), c.debug);
        EXPECT_EQ(isDebugSwitchOn(L"DebugScan"), c.debug);
        EXPECT_EQ(isXpProcessProtect(), c.protect) << std::string(text.begin(), text.end());
    }
    // Switches live in the diagnostic subkey only.
    Reg::deleteKey(kTrakel);
    set(kAgent, L"DebugService", Value::string(L"73"));
    EXPECT_FALSE(isDebugService());
}

TEST_F(RegistrySettingsTest, LogLevelIsALevelTextOrUndefined) {
    EXPECT_EQ(getLogLevel(), LogLevel::Undefined);
    // The levels are compared as numbers, so renumbering the enum fails here. Case and trailing
    // spaces matter: "warn" and "WARN " give -1 like an unknown word.
    const std::vector<std::pair<std::wstring, int>> cases = {
        {L"DEBUG", 0}, {L"INFO", 1}, {L"WARN", 2}, {L"ERROR", 3},
        {L"warn", -1}, {L"", -1},    {L"WARN ", -1}, {L"VERBOSE", -1},
    };
    for (const auto& [text, level] : cases) {
        set(kTrakel, L"LogLevel", Value::string(text));
        EXPECT_EQ(static_cast<int>(getLogLevel()), level) << std::string(text.begin(), text.end());
    }
}

TEST_F(RegistrySettingsTest, SslVerifyReadsUpToFourBytes) {
    // 3 is the answer when the value is missing, and below also when its data is longer than four
    // bytes.
    EXPECT_EQ(getSSLVerifyCertificate(), 3u);
    // The type of the value does not matter, just its bytes, lowest first. The two bytes 01 02
    // give 0x01 + 0x02 * 256 = 0x0201, with the upper half left at zero.
    const std::vector<std::pair<Value, std::uint32_t>> cases = {
        {Value::dword(0), 0u},
        {Value::dword(2), 2u},
        {Value::dword(0xFFFFFFFF), 0xFFFFFFFFu},
        {Value::binary({0x01, 0x02}), 0x0201u},
        {Value::qword(1), 3u},               // eight bytes do not fit
        {Value::string(L"ab"), 3u},          // six bytes with the terminator
        {Value::string(L"a"), 0x61u},        // four bytes: 'a', 0, 0, 0
    };
    for (const auto& [value, expected] : cases) {
        set(kAgent, L"SSLVerifyCertificate", value);
        EXPECT_EQ(getSSLVerifyCertificate(), expected);
    }
}

TEST_F(RegistrySettingsTest, GenerateMachineUuidIsConsumedByTheFirstReader) {
    EXPECT_FALSE(takeGenerateMachineUUID());

    set(kAgent, L"GenerateMachineUUID", Value::dword(1));
    // The first call reports the request and deletes the value, so the second call finds nothing.
    // A value of 0 or 2 gives false but is deleted all the same.
    EXPECT_TRUE(takeGenerateMachineUUID());
    EXPECT_FALSE(Reg::readValue(kAgent, L"GenerateMachineUUID"));
    EXPECT_FALSE(takeGenerateMachineUUID());

    set(kAgent, L"GenerateMachineUUID", Value::dword(0));
    EXPECT_FALSE(takeGenerateMachineUUID());
    EXPECT_FALSE(Reg::readValue(kAgent, L"GenerateMachineUUID"));

    set(kAgent, L"GenerateMachineUUID", Value::dword(2));
    EXPECT_FALSE(takeGenerateMachineUUID());
    EXPECT_FALSE(Reg::readValue(kAgent, L"GenerateMachineUUID"));
}

TEST_F(RegistrySettingsTest, GenerateMachineUuidStaysWithoutWriteAccess) {
    set(kAgent, L"GenerateMachineUUID", Value::dword(1));
    // On disk a key is a folder below the registry root, with the parts of its path in lower case.
    const auto keyFolder = root.registryDir() / "hkey_local_machine" / "software" / "corvane" / "velmora agent";
    // Child exit codes: 0 read but refused, 1 took it, 2 could not even read it.
    std::function<int()> attempt = [] {
        // Without this check a child that cannot read the value would also return 0 and look like
        // the expected refusal.
        if (!Reg::readValue(kAgent, L"GenerateMachineUUID")) return 2;
        return takeGenerateMachineUUID() ? 1 : 0;
    };
    int code = 0;
    // Permission bits do not hold root back, so the attempt has to run as another user. Mode 0755
    // lets that user enter the private root and read, but not write there.
    if (::geteuid() == 0) {
        std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
        code = runAsNobody(attempt);
    } else {
        // Without root the key itself is made read-only for this process, for the attempt only.
        ScopedMode folder(keyFolder, std::filesystem::perms(0555));
        // Both modes last until the end of this block, after the attempt. The two objects are
        // destroyed in reverse order, the lock file's mode first and then the folder's.
        ScopedMode lock(keyFolder / "values.json.lock", std::filesystem::perms(0444));
        code = attempt();
    }
    EXPECT_EQ(code, 0);
    // The refused attempt must leave the request in place, so that a caller with write access can
    // still take it.
    EXPECT_EQ(Reg::readValue(kAgent, L"GenerateMachineUUID")->asDword(), 1u);
    EXPECT_TRUE(takeGenerateMachineUUID());
}

}  // namespace
