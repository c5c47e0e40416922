// Encrypted server values against vectors that OpenSSL's command line makes at test time
// (PBKDF2-HMAC-SHA1 and AES-128-CBC), so two implementations check each other.
#include "Keelhold/Transfer/EncryptedValue.h"

#include "Platform/Registry/Registry.h"
#include "Platform/Text/Hex.h"
#include "Platform/Text/Utf.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace Registry = VL::Platform::Registry;
using VL::Transfer::DecryptStatus;
using VL::Transfer::decryptValue;
using VL::Transfer::PasswordBuilder;

// Holds '#', the separator of encrypted values. That does no harm, as the password is never part
// of such a value.
const std::wstring kPassphrase = L"qz4871#lop&vandal";
const std::wstring kMachine = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::wstring kUser = L"11111111-2222-3333-4444-555555555555";

std::string hexOf(const std::string& bytes)
{
    // Works on raw bytes, so it serves for UTF-8 passwords as well as for ciphertext with zero
    // bytes.
    return VL::Platform::Text::toHex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Standard output of a shell command; fails the test when it does not exit with 0.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // A non-fatal failure, because the fatal ASSERT macros cannot be used in a function that
        // returns a value.
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose gives a wait status, not an exit code: the command must have ended normally before
    // its code is compared with 0. The output is returned even after a failure.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return out;
}

class EncryptedValueTest : public ::testing::Test {
protected:
    // Every test starts with a readable passphrase; those that need another state change or delete
    // it themselves.
    void SetUp() override { storePassphrase(kPassphrase); }

    static void storePassphrase(const std::wstring& text)
    {
        // The key is created first, open to root only, and then receives the value. The ASSERT
        // macros are the reason this helper returns void.
        ASSERT_TRUE(Registry::createKey(VL::Transfer::kSecretsRegistryKey, Registry::KeyAccess::RootOnly));
        ASSERT_TRUE(Registry::writeValue(VL::Transfer::kSecretsRegistryKey, VL::Transfer::kValuePassphraseName,
                                         Registry::Value::string(text)));
    }

    // "#CR#..." of `plain` under `password`, made by OpenSSL.
    std::wstring encrypt(const std::wstring& password, const std::string& plain, const std::string& ivHex,
                         const std::string& saltHex, int iterations, const std::string& prefix = "#CR#")
    {
        // Passed as hex, so that characters such as '#' and '&' in the password mean nothing to
        // the shell.
        const std::string passHex = hexOf(VL::Platform::Text::toUtf8(password));
        // Sixteen bytes are the key length of AES-128.
        std::string key = run("openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt hexpass:" + passHex +
                              " -kdfopt hexsalt:" + saltHex + " -kdfopt iter:" + std::to_string(iterations) +
                              " PBKDF2");
        // openssl kdf prints the key as hex pairs with colons between them, while enc -K wants
        // bare digits. 16 bytes leave 32 characters.
        std::erase_if(key, [](char c) { return c == ':' || c == '\n' || c == '\r'; });
        EXPECT_EQ(key.size(), 32u) << key;
        const auto in = _dir / "plain";
        const auto out = _dir / "cipher";
        // Binary mode keeps the bytes unchanged, and the temporary stream is closed before openssl
        // reads the file.
        std::ofstream(in, std::ios::binary) << plain;
        // With key and IV given directly, enc derives nothing and writes no salt header, so the
        // file is pure ciphertext. It pads by default, which the empty and full-block cases rely
        // on.
        run("openssl enc -aes-128-cbc -K " + key + " -iv " + ivHex + " -in '" + in.string() + "' -out '" +
            out.string() + "'");
        std::ifstream file(out, std::ios::binary);
        const std::string cipher((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The layout is prefix, IV, salt, iteration count and ciphertext, joined by '#'. All but
        // the count are hex.
        return VL::Platform::Text::fromUtf8(prefix + ivHex + "#" + saltHex + "#" + std::to_string(iterations) + "#" +
                                            hexOf(cipher));
    }

    VL::Test::PrivateRoot _root;
    VL::Test::TempDir _dir;
};

// 32 digits, the 16 bytes of one AES block; the salt below has 64 digits, or 32 bytes.
const std::string kIv = "000102030405060708090a0b0c0d0e0f";
const std::string kSalt = "8f2c01d4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6";

TEST_F(EncryptedValueTest, PasswordJoinsMachinePassphraseAndUser)
{
    EXPECT_EQ(PasswordBuilder(kMachine, kUser).result(), kMachine + kPassphrase + kUser);
    // 36 + 17 + 36 characters: two UUIDs with the passphrase between them.
    EXPECT_EQ(PasswordBuilder(kMachine, kUser).result().size(), 89u);
    // One empty UUID drops the other as well, so the password is then the passphrase alone and
    // never a half-joined form.
    EXPECT_EQ(PasswordBuilder(L"", kUser).result(), kPassphrase);
    EXPECT_EQ(PasswordBuilder(kMachine, L"").result(), kPassphrase);
}

TEST_F(EncryptedValueTest, NoReadablePassphraseBuildsNoPassword)
{
    // The value is still there but is a number, which must count as unreadable just like the
    // deleted value further down.
    ASSERT_TRUE(Registry::writeValue(VL::Transfer::kSecretsRegistryKey, VL::Transfer::kValuePassphraseName,
                                     Registry::Value::dword(7)));
    EXPECT_FALSE(PasswordBuilder(kMachine, kUser).valid());
    ASSERT_TRUE(Registry::deleteValue(VL::Transfer::kSecretsRegistryKey, VL::Transfer::kValuePassphraseName));
    const PasswordBuilder missing(kMachine, kUser);
    EXPECT_FALSE(missing.valid());

    // A value made with the right password still cannot be read without the passphrase.
    const std::wstring value = encrypt(kMachine + kPassphrase + kUser, "secret", kIv, kSalt, 10);
    // Starts as the opposite of the expected status, so that a call that leaves it untouched fails
    // the test. The other tests do the same.
    DecryptStatus status = DecryptStatus::Decrypted;
    // On failure the input comes back unchanged, so only the status tells a caller that it is
    // still encrypted.
    EXPECT_EQ(decryptValue(missing.result(), value, &status), value);
    EXPECT_EQ(status, DecryptStatus::NotDecryptable);
}

TEST_F(EncryptedValueTest, DecryptsOpenSslVectors)
{
    struct Case {
        const char* name;
        std::wstring machine, user;
        std::string plain;
        int iterations;
        std::string prefix;
    };
    const Case cases[] = {
        {"both UUIDs", kMachine, kUser, "proxy-Pa55word!", 1000, "#CR#"},
        {"lower-case prefix", kMachine, kUser, "pw", 1000, "#cr#"},
        {"mixed-case prefix", kMachine, kUser, "pw", 3, "#Cr#"},
        {"empty user UUID", kMachine, L"", "only the passphrase", 100, "#CR#"},
        {"empty machine UUID", L"", kUser, "only the passphrase", 100, "#CR#"},
        {"one full block, padded by a whole block", kMachine, kUser, "0123456789abcdef", 1, "#CR#"},
        {"UTF-8 plain text", kMachine, kUser, "gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac", 7, "#CR#"},
        {"empty plain text", kMachine, kUser, "", 2, "#CR#"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same password goes to OpenSSL and to decryptValue. How it is joined is checked
        // separately, in PasswordJoinsMachinePassphraseAndUser.
        const PasswordBuilder password(c.machine, c.user);
        const std::wstring value = encrypt(password.result(), c.plain, kIv, kSalt, c.iterations, c.prefix);
        DecryptStatus status = DecryptStatus::NotDecryptable;
        EXPECT_EQ(decryptValue(password.result(), value, &status), VL::Platform::Text::fromUtf8(c.plain));
        EXPECT_EQ(status, DecryptStatus::Decrypted);
    }
}

TEST_F(EncryptedValueTest, PlainValuesPassThrough)
{
    // Near misses of the prefix: cut short, with a wrong letter in an otherwise complete shape,
    // and not at the start. Such text is NotEncrypted, which is a different answer from a damaged
    // encrypted value.
    for (const std::wstring plain : {L"", L"#", L"#CR", L"plain password", L"#CX#00#00#1#00", L"x#CR#"}) {
        DecryptStatus status = DecryptStatus::Decrypted;
        EXPECT_EQ(decryptValue(L"password", plain, &status), plain);
        EXPECT_EQ(status, DecryptStatus::NotEncrypted) << VL::Platform::Text::toUtf8(plain);
    }
}

TEST_F(EncryptedValueTest, WrongPasswordLeavesTheValue)
{
    const std::wstring value = encrypt(PasswordBuilder(kMachine, kUser).result(), "secret", kIv, kSalt, 50);
    // Another user's password: the padding check fails (1 in ~256 wrong keys passes it, so a
    // fixed pair of passwords keeps the test deterministic).
    const PasswordBuilder other(kMachine, L"99999999-2222-3333-4444-555555555555");
    DecryptStatus status = DecryptStatus::Decrypted;
    EXPECT_EQ(decryptValue(other.result(), value, &status), value);
    EXPECT_EQ(status, DecryptStatus::NotDecryptable);
    // An empty password must fail in the same way and leave the value as it is.
    EXPECT_EQ(decryptValue(L"", value, &status), value);
    EXPECT_EQ(status, DecryptStatus::NotDecryptable);
}

TEST_F(EncryptedValueTest, SplitsTheParts)
{
    std::string iv, salt, cipher;
    std::int32_t iterations = 0;
    // 64 digits are 32 bytes, two whole AES blocks.
    const std::wstring cipherHex(64, L'a');
    // 1000000 is the highest count accepted, as 1000001 is refused in the table of malformed
    // values. Parts after the ciphertext are ignored, and the salt keeps its upper case.
    ASSERT_TRUE(VL::Transfer::splitEncryptedValue(
        L"#cR#" + VL::Platform::Text::fromUtf8(kIv) + L"#ABCD#1000000#" + cipherHex + L"#ignored#more", iv, salt,
        iterations, cipher));
    EXPECT_EQ(iv, kIv);
    EXPECT_EQ(salt, "ABCD");
    EXPECT_EQ(iterations, 1000000);
    EXPECT_EQ(cipher, std::string(64, 'a'));
}

TEST_F(EncryptedValueTest, MalformedValuesAreNotDecryptable)
{
    const std::wstring iv = VL::Platform::Text::fromUtf8(kIv);
    const std::wstring salt = VL::Platform::Text::fromUtf8(kSalt);
    // 32 digits, one block of zero bytes: valid in form, so rows built on it reach the check they
    // name.
    const std::wstring block(32, L'0');
    const std::wstring good = encrypt(PasswordBuilder(kMachine, kUser).result(), "secret", kIv, kSalt, 5);
    // The ciphertext is the last part, so it is everything after the final '#'.
    const std::wstring goodCipher = good.substr(good.rfind(L'#') + 1);
    struct Case {
        const char* name;
        std::wstring value;
    };
    // Each row spoils one part and keeps the others well formed. Splitting at '#' counts the empty
    // text before the first one: "", "CR", IV, salt and "5" make five parts, and a complete value
    // has six.
    const Case cases[] = {
        {"prefix only", L"#CR#"},
        {"five parts", L"#CR#" + iv + L"#" + salt + L"#5"},
        {"IV of 15 bytes", L"#CR#" + iv.substr(2) + L"#" + salt + L"#5#" + goodCipher},
        {"IV of 17 bytes", L"#CR#" + iv + L"00#" + salt + L"#5#" + goodCipher},
        {"IV not hex", L"#CR#" + iv.substr(2) + L"zz#" + salt + L"#5#" + goodCipher},
        {"salt of odd length", L"#CR#" + iv + L"#" + salt.substr(1) + L"#5#" + goodCipher},
        {"salt empty", L"#CR#" + iv + L"##5#" + goodCipher},
        {"salt with a blank", L"#CR#" + iv + L"# 0#5#" + goodCipher},
        {"iterations 0", L"#CR#" + iv + L"#" + salt + L"#0#" + goodCipher},
        {"iterations above the cap", L"#CR#" + iv + L"#" + salt + L"#1000001#" + goodCipher},
        {"iterations far above int", L"#CR#" + iv + L"#" + salt + L"#99999999999#" + goodCipher},
        {"iterations negative", L"#CR#" + iv + L"#" + salt + L"#-5#" + goodCipher},
        {"iterations with trailing text", L"#CR#" + iv + L"#" + salt + L"#5x#" + goodCipher},
        {"iterations empty", L"#CR#" + iv + L"#" + salt + L"##" + goodCipher},
        {"ciphertext empty", L"#CR#" + iv + L"#" + salt + L"#5#"},
        {"ciphertext of 15 bytes", L"#CR#" + iv + L"#" + salt + L"#5#" + block.substr(2)},
        {"ciphertext of 17 bytes", L"#CR#" + iv + L"#" + salt + L"#5#" + block + L"00"},
        {"ciphertext not hex", L"#CR#" + iv + L"#" + salt + L"#5#" + block.substr(1) + L"g"},
        {"non-ASCII digit", L"#CR#" + iv + L"#" + salt + L"#5#" + block.substr(1) + L"\u0661"},
        {"wrong padding", L"#CR#" + iv + L"#" + salt + L"#5#" + block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PasswordBuilder password(kMachine, kUser);
        DecryptStatus status = DecryptStatus::Decrypted;
        // Whatever the damage, the caller gets the value back exactly as stored.
        EXPECT_EQ(decryptValue(password.result(), c.value, &status), c.value);
        EXPECT_EQ(status, DecryptStatus::NotDecryptable);
    }
    // The good one of the same parts does decrypt: the table fails for the reason it names.
    DecryptStatus status = DecryptStatus::NotDecryptable;
    EXPECT_EQ(decryptValue(PasswordBuilder(kMachine, kUser).result(), good, &status), L"secret");
    EXPECT_EQ(status, DecryptStatus::Decrypted);
}

}  // namespace
