/*
 * Exercises the stored text form of a password hash and the uninstall password built on it.
 * Hashing yields one line with scheme, iteration count, salt and hash, which verifying must parse
 * before it can compare. The uninstall password travels through the registry: it is stored as such
 * a line, read back and checked against wide text.
 */
#include "VlAgentCommon/Secrets/PasswordHash.h"
#include "VlAgentCommon/Secrets/UninstallPassword.h"

#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using namespace VL::Secrets;
namespace Reg = VL::Platform::Registry;

// Few iterations keep the tests quick; the stored form is the same.
constexpr std::uint32_t kQuick = 1000;

TEST(PasswordHashTest, HashVerifiesOnlyItsPassword) {
    const auto stored = hashPassword("s3cret \xe2\x82\xac", kQuick);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(verifyPassword(*stored, "s3cret \xe2\x82\xac"));
    // The near misses cover a lost tail, another case, an added space and a euro sign cut in the
    // middle of its UTF-8 bytes.
    for (const char* other : {"", "s3cret", "S3cret \xe2\x82\xac", "s3cret \xe2\x82\xac ", "s3cret \xe2\x82"})
        EXPECT_FALSE(verifyPassword(*stored, other)) << other;
    EXPECT_NE(*hashPassword("s3cret \xe2\x82\xac", kQuick), *stored);  // fresh salt
    const auto full = hashPassword("x");
    ASSERT_TRUE(full);
    // Stored as wide text with a terminator, the line has to fit the 256-byte registry read, which
    // holds at most 127 characters.
    EXPECT_LT(full->size(), 127u);
    EXPECT_EQ(parsePasswordHash(*full)->iterations, kDefaultIterations);
    EXPECT_FALSE(hashPassword("x", 0));
    EXPECT_FALSE(hashPassword("x", kMaxIterations + 1));
}

TEST(PasswordHashTest, AnyOtherFormMatchesNothing) {
    const std::string good = *hashPassword("pw", kQuick);
    ASSERT_TRUE(parsePasswordHash(good));
    const auto parts = *parsePasswordHash(good);
    // The scheme name takes 13 characters and its '$' sits at index 13. The search from 14
    // therefore finds the '$' after the iteration count, and the 32 salt digits follow it.
    const std::string salt = good.substr(good.find('$', 14) + 1, 32);
    const std::string hash = good.substr(good.size() - 64);
    const std::vector<std::string> others = {
        "",
        "pw",
        "pbkdf2-sha256$1000$" + salt,
        "pbkdf2-sha1$1000$" + salt + "$" + hash,
        "PBKDF2-SHA256$1000$" + salt + "$" + hash,
        "pbkdf2-sha256$01000$" + salt + "$" + hash,
        "pbkdf2-sha256$0$" + salt + "$" + hash,
        "pbkdf2-sha256$-1000$" + salt + "$" + hash,
        "pbkdf2-sha256$99999999$" + salt + "$" + hash,
        "pbkdf2-sha256$$" + salt + "$" + hash,
        "pbkdf2-sha256$1000$" + salt.substr(2) + "$" + hash,
        "pbkdf2-sha256$1000$" + salt + "$" + hash.substr(2),
        "pbkdf2-sha256$1000$" + salt + "$" + hash + "00",
        "pbkdf2-sha256$1000$" + salt + "$" + hash + "$",
        "pbkdf2-sha256$1000$" + salt + "$" + std::string(64, 'A'),
        "pbkdf2-sha256$1000$" + salt + "$" + hash.substr(1) + "g",
        " pbkdf2-sha256$1000$" + salt + "$" + hash,
    };
    for (const auto& other : others) {
        EXPECT_FALSE(parsePasswordHash(other)) << other;
        EXPECT_FALSE(verifyPassword(other, "pw")) << other;
        // Offering the stored text as its own password must fail too, so a malformed value is
        // never compared as clear text.
        EXPECT_FALSE(verifyPassword(other, other)) << other;
    }
    EXPECT_EQ(formatPasswordHash(parts), good);
}

TEST(PasswordHashTest, UninstallPasswordIsKeptHashedInTheRootOnlyKey) {
    VL::Test::PrivateRoot root;
    EXPECT_FALSE(checkUninstallPassword(L"anything"));
    EXPECT_FALSE(checkUninstallPassword(L""));
    // The literal is split because a hex escape takes in every hex digit that follows, and the 'f'
    // would become part of it.
    ASSERT_TRUE(storeUninstallPassword("Kl\xc3\xbc" "ft"));
    EXPECT_TRUE(checkUninstallPassword(L"Kl\u00fcft"));
    EXPECT_FALSE(checkUninstallPassword(L"Kluft"));
    EXPECT_FALSE(checkUninstallPassword(L""));
    EXPECT_NE(readUninstallPassword().find(L"pbkdf2-sha256$"), std::wstring::npos);

    // A clear-text value, as an older install step wrote it, is no password at all.
    ASSERT_TRUE(Reg::writeValue(kSecretsKey, kUninstallPasswordName, Reg::Value::string(L"Kl\u00fcft")));
    EXPECT_FALSE(checkUninstallPassword(L"Kl\u00fcft"));
    // Too long for the 256-byte read: treated as missing.
    const std::wstring stored = L"pbkdf2-sha256$1000$" + std::wstring(32, L'0') + L"$" + std::wstring(64, L'0');
    // The base line has 19 + 32 + 1 + 64 = 116 characters. With 20 more it needs 136 * 2 + 2 = 274
    // bytes.
    ASSERT_TRUE(Reg::writeValue(kSecretsKey, kUninstallPasswordName, Reg::Value::string(stored + std::wstring(20, L'0'))));
    EXPECT_EQ(readUninstallPassword(), L"");
}

TEST(PasswordHashTest, WipeClears) {
    std::string narrow = "secret";
    std::wstring wide = L"secret";
    // Both overloads must leave the string empty, not merely overwritten with zeros at its old
    // length.
    wipe(narrow);
    wipe(wide);
    EXPECT_TRUE(narrow.empty());
    EXPECT_TRUE(wide.empty());
}

}  // namespace
