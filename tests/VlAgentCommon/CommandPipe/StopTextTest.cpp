// The stop text as the service and the installer helper both load it: what each outcome
// reports, so a caller can tell a fresh default from a key it cannot use.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/CommandPipe/StopText.h"
#include "support/TempDir.h"

namespace Registry = VL::Platform::Registry;
using VL::CommandPipe::kCommandPipeRegistryKey;
using VL::CommandPipe::kStopTextValueName;
using VL::CommandPipe::StopText;

TEST(StopText, EachStoredFormGivesItsOutcome)
{
    struct Case {
        const char* what;
        // For the stored forms the outcome depends on type and content: only a plain, non-empty
        // string is taken as the text.
        std::optional<Registry::Value> stored;  // nullopt: no value
        StopText::Status status;
        std::optional<std::wstring> text;
    };
    const Case cases[] = {
        {"missing: the default is written", std::nullopt, StopText::Status::Ok, std::wstring(L"khupvik:iqjnrwsv")},
        {"a text of its own", Registry::Value::string(L"mine:7"), StopText::Status::Ok, std::wstring(L"mine:7")},
        {"empty", Registry::Value::string(L""), StopText::Status::Unreadable, std::nullopt},
        {"a number", Registry::Value::dword(7), StopText::Status::Unreadable, std::nullopt},
        {"an expandable text is no plain text", Registry::Value::expandString(L"mine:7"), StopText::Status::Unreadable,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // A new root for each row, since loading may write the default and the next row must not
        // find it.
        VL::Test::PrivateRoot root;
        if (c.stored) {
            ASSERT_TRUE(Registry::writeValue(kCommandPipeRegistryKey, kStopTextValueName, *c.stored));
        }
        const StopText loaded = VL::CommandPipe::loadStopText();
        EXPECT_EQ(loaded.status, c.status) << c.what;
        EXPECT_EQ(loaded.text, c.text) << c.what;
        // Read back for the missing row too: loading must have left a value in the key, not just
        // returned the default.
        const auto after = Registry::readValue(kCommandPipeRegistryKey, kStopTextValueName);
        ASSERT_TRUE(after) << c.what;
        if (c.stored) {
            // This holds for unusable values as well: an empty text or a number is reported as
            // Unreadable and stays as it was.
            EXPECT_EQ(*after, *c.stored) << c.what << ": a stored value is never replaced";
        }
    }
}

TEST(StopText, AKeyThatCannotBeMadeIsReported)
{
    VL::Test::PrivateRoot root;
    // A file where the hive's folder would be.
    std::filesystem::create_directories(root.registryDir());
    // A regular file blocks the creation of a folder of the same name even for root, whom
    // permission bits would not stop.
    std::ofstream(root.registryDir() / "hkey_local_machine") << "x";
    const StopText loaded = VL::CommandPipe::loadStopText();
    // Kept apart from Unreadable, where the key opens but its value is no use. The registry field
    // carries the error behind it.
    EXPECT_EQ(loaded.status, StopText::Status::KeyFailed);
    EXPECT_FALSE(loaded.text);
    EXPECT_NE(loaded.registry, Registry::Result::Ok);
}
