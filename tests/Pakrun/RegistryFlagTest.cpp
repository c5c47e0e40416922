// "-cr" and the choice of job, through the built program on a private registry.
#include <gtest/gtest.h>

#include "Pakrun/PakrunRun.h"
#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

namespace Registry = VL::Platform::Registry;
using VL::Test::Pakrun::runPakrun;
using VL::Test::Pakrun::statusOf;

namespace {

// The full name of the key, for direct registry access. The program is given the same path without
// the root and must resolve it under HKEY_LOCAL_MACHINE.
const std::wstring kKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Flags";

}  // namespace

TEST(PakrunRegistryFlag, SetsOrRemovesTheFlag)
{
    struct Case {
        const char* what;
        std::optional<Registry::Value> before;  // the flag's value; nullopt: absent
        bool keyExists;
        std::vector<std::string> args;
        // A Windows Installer number. 1603 does not fit the 8 bits of an exit status, so it is
        // compared through statusOf, which applies the same mapping the real result went through.
        int code;
        std::optional<Registry::Value> after;
        bool keyAfter;
    };
    const auto dword1 = Registry::Value::dword(1);
    // Differs from the 1 that "yes" writes, so an overwritten flag and an untouched one can be
    // told apart.
    const auto dword7 = Registry::Value::dword(7);
    const auto qword = Registry::Value::qword(1);
    const std::string key = "SOFTWARE\\Corvane\\Flags";
    // Only "yes" writes; another mode deletes the value but leaves the key. Deleting fails with
    // 1603 when there is nothing to delete or the value is wider than a DWORD, as the 8-byte one
    // is. Too few arguments or an unknown option change nothing and return 0.
    const Case cases[] = {
        {"yes makes the missing key", std::nullopt, false, {"-cr", key, "Flag", "yes"}, 0, dword1, true},
        {"yes in any case, option too", dword7, true, {"-CR", key, "Flag", "YeS"}, 0, dword1, true},
        {"another mode deletes a DWORD", dword7, true, {"-cr", key, "Flag", "no"}, 0, std::nullopt, true},
        {"another mode on an absent value", std::nullopt, true, {"-cr", key, "Flag", "no"}, 1603, std::nullopt, true},
        {"another mode on a missing key", std::nullopt, false, {"-cr", key, "Flag", "off"}, 1603, std::nullopt, false},
        {"a value larger than 4 bytes is kept", qword, true, {"-cr", key, "Flag", "no"}, 1603, qword, true},
        {"two arguments do nothing", dword7, true, {"-cr", key, "Flag"}, 0, dword7, true},
        {"a key that would leave the tree", std::nullopt, false, {"-cr", "SOFTWARE\\..\\..\\x", "Flag", "yes"}, 1603,
         std::nullopt, false},
        {"an unknown option does nothing", dword7, true, {"-x", key, "Flag", "no"}, 0, dword7, true},
        {"no argument does nothing", dword7, true, {}, 0, dword7, true},
    };
    for (const Case& c : cases) {
        VL::Test::PrivateRoot root;
        if (c.keyExists) {
            ASSERT_TRUE(Registry::createKey(kKey));
        }
        if (c.before) {
            ASSERT_TRUE(Registry::writeValue(kKey, L"Flag", *c.before));
        }
        const auto result = runPakrun(c.args);
        EXPECT_EQ(result.code, statusOf(c.code)) << c.what << "\n" << result.errors;
        EXPECT_EQ(Registry::readValue(kKey, L"Flag"), c.after) << c.what;
        // Checked apart from the value, since an absent flag does not tell whether the key itself
        // remains.
        EXPECT_EQ(Registry::keyExists(kKey), c.keyAfter) << c.what;
    }
}
