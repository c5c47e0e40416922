#include "Platform/Registry/CachedValue.h"

#include "Platform/Registry/KeyChanges.h"
#include "Platform/Registry/Registry.h"
#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace Reg = VL::Platform::Registry;

namespace {

const std::wstring kKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";

std::optional<std::wstring> text(Reg::CachedValue& value)
{
    const auto v = value.read();
    return v ? v->asString() : std::nullopt;
}

TEST(CachedValue, EveryWriteDeleteOrMoveOfTheKeyIsSeenByTheNextRead)
{
    VL::Test::PrivateRoot root;
    // The key does not exist yet: its parents' watches tell when it appears.
    Reg::CachedValue value(kKey, L"Subject");
    Reg::Result result = Reg::Result::Ok;
    EXPECT_FALSE(value.read(&result));
    EXPECT_EQ(Reg::Result::NotFound, result);

    struct Step {
        const char* what;
        std::function<void()> change;
        std::optional<std::wstring> expected;
    };
    const std::vector<Step> steps = {
        {"created with the value", [] { Reg::writeValue(kKey, L"Subject", Reg::Value::string(L"one")); }, L"one"},
        {"rewritten", [] { Reg::writeValue(kKey, L"Subject", Reg::Value::string(L"two")); }, L"two"},
        {"another value of the key", [] { Reg::writeValue(kKey, L"Other", Reg::Value::dword(1)); }, L"two"},
        {"deleted", [] { Reg::deleteValue(kKey, L"Subject"); }, std::nullopt},
        {"written again", [] { Reg::writeValue(kKey, L"Subject", Reg::Value::string(L"three")); }, L"three"},
        {"the whole key deleted", [] { Reg::deleteKey(kKey); }, std::nullopt},
        {"the key made again", [] { Reg::writeValue(kKey, L"Subject", Reg::Value::string(L"four")); }, L"four"},
        {"values.json replaced by another tool, in place",
         [&root] {
             VL::Test::writeFile(root.registryDir() / "hkey_local_machine/software/corvane/velmora agent/values.json",
                                 R"({"Subject": {"type": "REG_SZ", "data": "five"}})");
         },
         L"five"},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(step.expected, text(value)) << step.what;
        EXPECT_EQ(step.expected, text(value)) << step.what << " (read again)";
    }
}

TEST(KeyChanges, TheNumberStaysUntilTheKeyOrASubkeyChanges)
{
    VL::Test::PrivateRoot root;
    const std::wstring drives = L"HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices";
    ASSERT_TRUE(Reg::writeValue(drives + L"\\E", L"Folder", Reg::Value::string(L"/tmp")));
    Reg::KeyChanges withSubkeys(drives, true);
    Reg::KeyChanges valuesOnly(drives, false);
    std::uint64_t a = withSubkeys.generation();
    std::uint64_t b = valuesOnly.generation();

    struct Step {
        const char* what;
        std::function<void()> change;
        bool movesWithSubkeys;
        bool movesValuesOnly;
    };
    const std::vector<Step> steps = {
        {"nothing", [] {}, false, false},
        {"a subkey's value", [&] { Reg::writeValue(drives + L"\\E", L"Type", Reg::Value::string(L"remote")); }, true,
         false},
        {"a new subkey", [&] { Reg::createKey(drives + L"\\F"); }, true, false},
        {"the new subkey's value", [&] { Reg::writeValue(drives + L"\\F", L"Folder", Reg::Value::string(L"/")); },
         true, false},
        {"a value of the key", [&] { Reg::writeValue(drives, L"Note", Reg::Value::dword(2)); }, true, true},
        {"a sibling key", [] { Reg::writeValue(L"HKEY_LOCAL_MACHINE\\SYSTEM\\Other", L"X", Reg::Value::dword(2)); },
         false, false},
        {"a subkey deleted", [&] { Reg::deleteKey(drives + L"\\E"); }, true, false},
    };
    for (const Step& step : steps) {
        step.change();
        const std::uint64_t na = withSubkeys.generation();
        const std::uint64_t nb = valuesOnly.generation();
        EXPECT_EQ(step.movesWithSubkeys, na != a) << step.what;
        EXPECT_EQ(step.movesValuesOnly, nb != b) << step.what;
        a = na;
        b = nb;
    }

    // Another registry folder (tests move it) is another key altogether.
    VL::Test::PrivateRoot other;
    EXPECT_NE(a, withSubkeys.generation());
}

}  // namespace
