/*
 * Checks the stop text of the command pipe and the two callbacks that judge a request. The first
 * test stores a value under the pipe's registry key, calls loadStopText() and looks at the result,
 * the stored value and the file modes on disk. The second builds the callbacks with
 * makePipeCommands() and runs a table of requests through filter and then handler, which share one
 * atomic flag. Each PrivateRoot gives its block a registry of its own, so no stored value carries
 * over.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Keelhold/Core/CorePipeCommands.h"
#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

namespace Registry = VL::Platform::Registry;
using VL::Core::kCommandPipeRegistryKey;
using VL::Core::kStopTextValueName;

namespace {

std::filesystem::path keyFolder(const VL::Test::PrivateRoot& root)
{
    return root.registryDir() / "hkey_local_machine" / "software" / "corvane" / "velmora agent" / "commandpipe";
}

// Keeps the permission bits together with setuid, setgid and sticky, so an unexpected special bit
// fails the comparison too. If stat() fails, the test is marked failed and the zeroed struct gives
// mode 0.
unsigned modeOf(const std::filesystem::path& path)
{
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(CorePipeCommands, StopTextComesFromTheRootOnlyKey)
{
    {
        // A fresh machine: the default is written into a root-only key.
        VL::Test::PrivateRoot root;
        EXPECT_EQ(VL::Core::loadStopText(), std::wstring(VL::Core::kDefaultStopText));
        const auto stored = Registry::readValue(kCommandPipeRegistryKey, kStopTextValueName);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->asString(), std::wstring(VL::Core::kDefaultStopText));
        EXPECT_EQ(modeOf(keyFolder(root)), 0700u);
        EXPECT_EQ(modeOf(keyFolder(root) / "values.json"), 0600u);
    }
    {
        // A value of the installer is used as it is, and a key left readable is narrowed.
        VL::Test::PrivateRoot root;
        ASSERT_TRUE(Registry::writeValue(kCommandPipeRegistryKey, kStopTextValueName, Registry::Value::string(L"mine:42")));
        // A plain writeValue() leaves the folder at 0755. Checking that first shows that the 0700
        // below comes from loadStopText().
        EXPECT_EQ(modeOf(keyFolder(root)), 0755u);
        EXPECT_EQ(VL::Core::loadStopText(), std::wstring(L"mine:42"));
        EXPECT_EQ(modeOf(keyFolder(root)), 0700u);
    }
    const struct {
        const char* what;
        Registry::Value value;
    } unusable[] = {
        {"empty text", Registry::Value::string(L"")},
        {"a number", Registry::Value::dword(7)},
        {"a list", Registry::Value::multiString({L"a", L"b"})},
    };
    for (const auto& u : unusable) {
        SCOPED_TRACE(u.what);
        VL::Test::PrivateRoot root;
        ASSERT_TRUE(Registry::writeValue(kCommandPipeRegistryKey, kStopTextValueName, u.value));
        EXPECT_EQ(VL::Core::loadStopText(), std::nullopt);
        // An unusable value gives no stop text, and it must also stay as it was: replacing it with
        // the default would destroy what was configured.
        EXPECT_EQ(Registry::readValue(kCommandPipeRegistryKey, kStopTextValueName), u.value) << "overwritten";
    }
    {
        VL::Test::PrivateRoot root;
        std::ofstream(root.path() / "not-a-folder") << "x";
        // The registry directory now names a regular file, so the key can be neither read nor
        // created. The result has to be nullopt, not a default that was never stored.
        VL::Test::ScopedEnv registry("VL_REGISTRY_DIR", (root.path() / "not-a-folder").c_str());
        EXPECT_EQ(VL::Core::loadStopText(), std::nullopt);
    }
}

TEST(CorePipeCommands, FilterAndHandler)
{
    const std::wstring stop = L"stop:now";
    // The stop text may stand anywhere in a request: "xstop:nowy" passes both callbacks.
    // "corvane:update" passes the filter by its prefix alone, and the handler then returns false.
    // The prefix is case-sensitive, so "CORVANE:update" fails.
    const struct {
        std::wstring stopText;
        std::wstring request;
        bool filter;
        bool handler;  // its result, and the flag afterwards
    } cases[] = {
        {stop, stop, true, true},
        {stop, L"x" + stop + L"y", true, true},
        {stop, L"corvane:" + stop, true, true},
        {stop, L"corvane:update", true, false},
        {stop, L"CORVANE:update", false, false},
        {stop, L"stop:no", false, false},
        {stop, L"", false, false},
        {stop, L"shutdown", false, false},
        {stop, L"SHUTDOWN_PIPE", false, false},
        {L"", L"anything", false, false},
        {L"", L"", false, false},
        {L"", L"corvane:x", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stop text \"" << c.stopText.c_str() << "\", request \"" << c.request.c_str() << "\"");
        // Declared before the commands, because the handler sets this flag and it has to outlive
        // them.
        std::atomic<bool> flag{false};
        const VL::Core::PipeCommands commands = VL::Core::makePipeCommands(flag, c.stopText);
        EXPECT_EQ(commands.filter(c.request), c.filter);
        EXPECT_FALSE(flag.load()) << "the filter changed the flag";
        EXPECT_EQ(commands.handler(c.request), c.handler);
        EXPECT_EQ(flag.load(), c.handler);
    }
}
