/*
 * Checks the signature verdict, the trust decision and the version, owner and time facts read from
 * files, using executables built and signed on the spot. One set of fixtures is made on first use
 * and shared by the signature tests, which only read it; what varies between them is the registry
 * value naming the CA bundle, the OpenSSL environment variables and the clock. SetUp writes that
 * registry value again before each signature test, because some of them delete or replace it. The
 * name and file fact tests need neither the signing tool nor the fixtures.
 */
#include "SigningFixture.h"

#include "Keelhold/FileSignature/FileFacts.h"
#include "Keelhold/FileSignature/FileSignature.h"
#include "Platform/Authenticode/Authenticode.h"
#include "Platform/Authenticode/X509Text.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include <fcntl.h>
#include <unistd.h>

namespace Reg = VL::Platform::Registry;

namespace {

const std::wstring AgentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";
// The fixed form has six fields in this order and keeps the absent ones as empty values: the leaf
// has no OU, and the root below has no S, L or OU.
const std::wstring LeafSubject = L"C=DE, S=Bavaria, L=Munich, O=Corvane Test, OU=, CN=Corvane Test Signer";
const std::wstring RootName = L"C=DE, S=, L=, O=Corvane Test Root, OU=, CN=Corvane Test Root CA";

std::wstring wide(const std::filesystem::path& p) { return p.wstring(); }

// Every fixture of the signer table, made once per test program.
struct Fixtures {
    VL::Test::TempDir dir;
    std::filesystem::path caFile, caFolder, unsignedFile, valid, expired, future, untrusted, tampered, badSignature,
        noSignerCert, notPe;

    // A constructor cannot use the ASSERT macros, which return from the function, so failures in
    // here are reported with EXPECT and the building goes on.
    Fixtures()
    {
        using VL::Test::makeCertificate;
        const std::vector<std::pair<std::string, std::string>> leafName{
            {"C", "DE"}, {"ST", "Bavaria"}, {"L", "Munich"}, {"O", "Corvane Test"}, {"CN", "Corvane Test Signer"}};
        auto root = makeCertificate({{"C", "DE"}, {"O", "Corvane Test Root"}, {"CN", "Corvane Test Root CA"}}, -1, 3650,
                                    nullptr, true, 1);
        // This root is written to neither the bundle nor the CA folder, so a leaf issued by it has
        // an intact signature but no trusted end to its chain.
        auto other = makeCertificate({{"CN", "Someone Else Root"}}, -1, 3650, nullptr, true, 2);
        caFile = dir / "roots.pem";
        VL::Test::writePem(caFile, {}, root);
        caFolder = dir / "system-certs";
        // OpenSSL finds a certificate in a CA folder by a file name made from the subject's hash,
        // so a plain copy of roots.pem would not be found there.
        VL::Test::writeHashedCertificate(caFolder, root);

        VL::Test::PeShape shape;
        VL::Test::VersionShape version;
        version.strings = {{L"ProductName", L"Test"}};
        shape.version = version;
        unsignedFile = dir / "unsigned.exe";
        VL::Test::writeFile(unsignedFile, VL::Test::buildPe(shape));

        auto signWith = [&](const char* name, const VL::Test::Identity& leaf) {
            const auto cert = dir / (std::string(name) + ".pem");
            const auto key = dir / (std::string(name) + ".key");
            VL::Test::writePem(cert, key, leaf);
            const auto out = dir / (std::string(name) + ".exe");
            EXPECT_TRUE(VL::Test::sign(unsignedFile, out, cert, key)) << name;
            return out;
        };
        // The two numbers are the days from now at which validity begins and ends: -1 to 365 holds
        // today, -400 to -30 is over, and 30 to 400 has yet to begin. The first three leaves share
        // name and root, so only their dates can change the result.
        valid = signWith("valid", makeCertificate(leafName, -1, 365, &root, false, 10));
        expired = signWith("expired", makeCertificate(leafName, -400, -30, &root, false, 11));
        future = signWith("future", makeCertificate(leafName, 30, 400, &root, false, 12));
        untrusted = signWith("untrusted", makeCertificate(leafName, -1, 365, &other, false, 13));

        auto bytes = VL::Test::readFile(valid);
        // Flipping one bit in the code section changes the file's digest while its size, headers
        // and signature stay as they were.
        bytes[VL::Test::PeLayout::CodeOffset + 3] ^= 0x01;
        tampered = dir / "tampered.exe";
        VL::Test::writeFile(tampered, bytes);

        // A byte of the signature value itself (the end of the PKCS#7 data).
        bytes = VL::Test::readFile(valid);
        // Finds the certificate table's directory entry in a PE32 file: 24 bytes for the PE
        // signature and file header, 96 for the optional header up to its directories, then four
        // directories of 8 bytes each.
        const std::size_t entry = VL::Test::PeLayout::PeOffset + 24 + 96 + 32;
        // Unlike the other directories, this one holds a file offset and not a memory address, so
        // the little-endian value can index the bytes directly.
        const std::uint32_t table = bytes[entry] | bytes[entry + 1] << 8 | bytes[entry + 2] << 16 | bytes[entry + 3] << 24;
        // Skips the entry's own header: four bytes of length, two of revision and two of type.
        const std::size_t der = table + 8;
        // The length bytes count the content alone, so the four bytes of tag and length are added.
        // For 30 82 05 10 that is 0x0510 = 1296, plus 4, or 1300 bytes.
        const std::size_t derLength = (static_cast<std::size_t>(bytes[der + 2]) << 8 | bytes[der + 3]) + 4;
        EXPECT_EQ(bytes[der + 1], 0x82);  // two length bytes follow
        // Counted back from the end of the DER data and not of the file, where padding to a
        // multiple of 8 may follow.
        bytes[der + derLength - 10] ^= 0x01;
        badSignature = dir / "badsignature.exe";
        VL::Test::writeFile(badSignature, bytes);

        // The same signature without its certificates: the signer cannot be found.
        bytes = VL::Test::readFile(valid);
        {
            // d2i_PKCS7 moves the pointer it is given, hence a separate one. The offsets found
            // above still hold, as the bytes were read again from the same file.
            const unsigned char* p = bytes.data() + der;
            PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(derLength));
            EXPECT_TRUE(p7 && PKCS7_type_is_signed(p7));
            if (p7 && PKCS7_type_is_signed(p7)) {
                sk_X509_pop_free(p7->d.sign->cert, X509_free);
                // The stack was just freed with its certificates. Without the null, i2d_PKCS7
                // would encode freed memory and PKCS7_free would free it a second time.
                p7->d.sign->cert = nullptr;
                unsigned char* stripped = nullptr;
                // Given a null pointer, OpenSSL allocates the output itself, which is why it is
                // released with OPENSSL_free below.
                const int strippedLength = i2d_PKCS7(p7, &stripped);
                EXPECT_GT(strippedLength, 0);
                std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + table);
                // Header and data rounded up to a multiple of 8: 1001 bytes of data give 1009,
                // stored as 1016. The resize below fills the difference with zeros.
                const std::uint32_t entryLength = (8u + static_cast<std::uint32_t>(strippedLength) + 7u) & ~7u;
                for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(entryLength >> (8 * i)));
                out.push_back(0x00); out.push_back(0x02);  // revision 2.0
                out.push_back(0x02); out.push_back(0x00);  // PKCS#7 signed data
                out.insert(out.end(), stripped, stripped + strippedLength);
                out.resize(table + entryLength, 0);
                // The size in the directory entry must match the new, shorter table. The offset
                // before it stays valid because the table still begins at the same place.
                for (int i = 0; i < 4; ++i) out[entry + 4 + i] = static_cast<std::uint8_t>(entryLength >> (8 * i));
                OPENSSL_free(stripped);
                noSignerCert = dir / "nosignercert.exe";
                VL::Test::writeFile(noSignerCert, out);
            }
            PKCS7_free(p7);
        }

        notPe = dir / "notes.txt";
        VL::Test::writeFile(notPe, std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    }
};

// Built at the first call, which SetUp makes only after it has found the signing tool, so a
// skipped run builds nothing. The folder lasts until the program ends, longer than any single
// test.
Fixtures& fixtures()
{
    static Fixtures f;
    return f;
}

class FileSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (VL::Test::run({"osslsigncode", "--version"}) != 0) GTEST_SKIP() << "osslsigncode is not installed";
        ASSERT_TRUE(Reg::writeValue(AgentKey, FileSignature::TrustStoreValue,
                                    Reg::Value::string(wide(fixtures().caFile))));
    }
    VL::Test::PrivateRoot _root;
};

}  // namespace

// Status and trust are separate answers. An expired leaf (6) or one not yet valid (5) is still
// trusted when its root is, while an intact signature under an unknown root has status 1 without
// trust.
TEST_F(FileSignatureTest, SignerTable)
{
    const auto& f = fixtures();
    struct Case {
        const char* name;
        std::filesystem::path file;
        int status;
        bool trusted;
        // Whether the certificate's names and dates are expected; without them the fields must be
        // empty or zero, not left half filled.
        bool names;
        bool osslAccepts;
    };
    const Case cases[] = {
        {"unsigned", f.unsignedFile, 0, false, false, false},
        {"valid", f.valid, 1, true, true, true},
        {"expired leaf", f.expired, 6, true, true, false},
        {"leaf not yet valid", f.future, 5, true, true, false},
        {"untrusted root", f.untrusted, 1, false, true, false},
        {"tampered byte", f.tampered, 3, false, false, false},
        {"tampered signature", f.badSignature, 3, false, false, false},
        {"signer certificate missing", f.noSignerCert, -1, false, false, false},
        {"not a PE file", f.notPe, -1, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second opinion from an independent tool, which shows that each fixture really has the
        // flaw its row describes. It rejects a leaf outside its dates, so it agrees with the
        // trusted column only in part.
        EXPECT_EQ(VL::Test::osslVerify(c.file, f.caFile), c.osslAccepts);

        FileSignature byPath;
        const SignerInfo info = byPath.verify(wide(c.file));
        EXPECT_EQ(info.status, c.status);
        EXPECT_EQ(info.isTrusted, c.trusted);
        if (c.names) {
            EXPECT_EQ(info.subject, LeafSubject);
            EXPECT_EQ(info.description, L"Issuer: " + info.issuer + L" //// Subject: " + LeafSubject);
            EXPECT_LT(info.notBefore, info.notAfter);
            EXPECT_NE(info.notBefore, 0);
        } else {
            EXPECT_EQ(info.subject, L"");
            EXPECT_EQ(info.issuer, L"");
            EXPECT_EQ(info.description, L"");
            EXPECT_EQ(info.notBefore, 0);
            EXPECT_EQ(info.notAfter, 0);
        }

        // The descriptor form gives the same answer.
        const int fd = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FileSignature byHandle;
        const SignerInfo again = byHandle.verify(L"", fd);
        ::close(fd);
        EXPECT_EQ(again.status, info.status);
        EXPECT_EQ(again.subject, info.subject);
    }
    // Checked apart from the loop, since the untrusted file was issued by the other root and has a
    // different issuer.
    EXPECT_EQ(FileSignature().verify(wide(f.valid)).issuer, RootName);
}

TEST_F(FileSignatureTest, WithoutTheBundleTheTestRootIsNotTrusted)
{
    // Must succeed, as SetUp has just written the value; otherwise the test would run with the
    // bundle still in force.
    ASSERT_TRUE(Reg::deleteValue(AgentKey, FileSignature::TrustStoreValue));
    const SignerInfo info = getSignerInfo(wide(fixtures().valid), false);
    EXPECT_EQ(info.status, 1);
    EXPECT_FALSE(info.isTrusted);
    EXPECT_EQ(info.subject, LeafSubject);

    // A bundle path that leads nowhere gives the same answer as no bundle: the signer is merely
    // not trusted.
    ASSERT_TRUE(Reg::writeValue(AgentKey, FileSignature::TrustStoreValue, Reg::Value::string(L"/nonexistent/roots.pem")));
    EXPECT_FALSE(getSignerInfo(wide(fixtures().valid), false).isTrusted);
}

// The system's CA store (here a private one: SSL_CERT_FILE, SSL_CERT_DIR) counts beside the
// agent's own bundle: a root in either makes the signer trusted, in neither it is not.
TEST_F(FileSignatureTest, SystemStoreAndBundleRoots)
{
    const auto& f = fixtures();
    VL::Test::TempDir dir;
    std::filesystem::create_directory(dir / "empty");
    // This file is not created and the folder below stays empty. Each case sets both variables, so
    // the machine's real CA store cannot affect the result.
    const std::string none = (dir / "none.pem").string();
    const std::string empty = (dir / "empty").string();
    struct Case {
        const char* name;
        std::string certFile, certDir;
        std::wstring bundle;  // "" deletes the value
        bool trusted;
    };
    const Case cases[] = {
        {"root only in the system's CA folder", none, f.caFolder.string(), L"", true},
        {"root only in the system's CA file", f.caFile.string(), empty, L"", true},
        {"root only in the bundle", none, empty, wide(f.caFile), true},
        {"root in both", none, f.caFolder.string(), wide(f.caFile), true},
        {"root in neither", none, empty, L"", false},
        {"root in neither, the bundle missing", none, empty, L"/nonexistent/roots.pem", false},
    };
    // The rows change from trusted to untrusted within one process, so a verifier that kept the
    // roots of an earlier call would fail the fifth.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VL::Test::ScopedEnv certFile("SSL_CERT_FILE", c.certFile.c_str());
        VL::Test::ScopedEnv certDir("SSL_CERT_DIR", c.certDir.c_str());
        if (c.bundle.empty()) Reg::deleteValue(AgentKey, FileSignature::TrustStoreValue);  // false once gone
        else ASSERT_TRUE(Reg::writeValue(AgentKey, FileSignature::TrustStoreValue, Reg::Value::string(c.bundle)));
        const SignerInfo info = getSignerInfo(wide(f.valid), false);
        // The signature is intact in every row; the stores decide trust alone.
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.isTrusted, c.trusted);
        EXPECT_EQ(info.subject, LeafSubject);
    }
}

TEST_F(FileSignatureTest, DrivePathsAndClock)
{
    // "C:\..." names the same file through the drive map.
    std::wstring dos = L"C:" + wide(fixtures().valid);
    // A path such as /tmp/x/valid.exe becomes C:\tmp\x\valid.exe.
    for (auto& c : dos) if (c == L'/') c = L'\\';
    EXPECT_EQ(getSignerInfo(dos, false).status, 1);
    EXPECT_EQ(getSignerInfo(L"C:\\no\\such\\file.exe", false).status, -1);

    // Two years on, the valid leaf has expired: still trusted, status 6.
    VL::Platform::Clock::setCurrent(VL::Platform::FixedClock::atSeconds(::time(nullptr) + 730 * 86400L));
    const SignerInfo later = getSignerInfo(wide(fixtures().valid), false);
    // The clock is shared by the whole process, so it is put back before the checks and before
    // another test can see it.
    VL::Platform::Clock::setCurrent(nullptr);
    EXPECT_EQ(later.status, 6);
    EXPECT_TRUE(later.isTrusted);
}

// The rows fix these rules: the first of two OU values wins, quotes go but a comma inside them
// stays, keys outside the six are dropped, a percent sign is removed, and keys must be in upper
// case, so cn= leaves CN empty.
TEST(DistinguishedName, FixedForm)
{
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const Case cases[] = {
        {L"CN=Signer, O=Maker, L=City, S=State, C=US", L"C=US, S=State, L=City, O=Maker, OU=, CN=Signer"},
        {L"C=US, S=State, L=City, O=Maker, OU=Unit, CN=Signer", L"C=US, S=State, L=City, O=Maker, OU=Unit, CN=Signer"},
        {L"CN=Signer, OU=First, OU=Second, O=Maker", L"C=, S=, L=, O=Maker, OU=First, CN=Signer"},
        {L"CN=\"Maker, Inc.\", O=Maker", L"C=, S=, L=, O=Maker, OU=, CN=Maker, Inc."},
        {L"CN=\"Quoted\", E=me@example.com, STREET=Main 1, C=DE", L"C=DE, S=, L=, O=, OU=, CN=Quoted"},
        {L"CN=100% Sure, O=Maker", L"C=, S=, L=, O=Maker, OU=, CN=100 Sure"},
        {L"", L"C=, S=, L=, O=, OU=, CN="},
        {L"cn=lower, O=Maker", L"C=, S=, L=, O=Maker, OU=, CN="},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDistinguishedName(c.in), c.out) << std::string(c.in.begin(), c.in.end());
}

TEST(DistinguishedName, PlatformNameTextFeedsTheForm)
{
    const auto leaf = VL::Test::makeCertificate(
        {{"CN", "Corvane, Signer"}, {"OU", "Builds"}, {"O", "Corvane \"Test\""}, {"C", "DE"}}, -1, 10, nullptr, false, 5);
    const auto facts = VL::Platform::certificateFacts(leaf.cert.get());
    // A value holding a comma or a quote is wrapped in quotes and its inner quotes are doubled:
    // Corvane "Test" becomes "Corvane ""Test""". Builds needs neither and stays bare.
    EXPECT_EQ(facts.subject, L"CN=\"Corvane, Signer\", OU=Builds, O=\"Corvane \"\"Test\"\"\", C=DE");
}

TEST(FileFacts, VersionValues)
{
    VL::Test::TempDir dir;
    auto make = [&](const char* name, std::optional<std::pair<std::uint16_t, std::uint16_t>> translation, bool resource) {
        VL::Test::PeShape shape;
        if (resource) {
            VL::Test::VersionShape version;
            version.file[0] = 2; version.file[1] = 3; version.file[2] = 4; version.file[3] = 1219;
            version.strings = {{L"ProductName", L"Corvane Velmora"}, {L"CompanyName", L"Corvane"}};
            version.translation = translation;
            // The strings are stored under a language table, but no translation entry points to
            // it, so the lookup has no table to choose.
            if (!translation) version.tableKey = L"040904b0";
            shape.version = version;
        }
        const auto path = dir / name;
        VL::Test::writeFile(path, VL::Test::buildPe(shape));
        return path.wstring();
    };
    const std::wstring english = make("english.exe", std::make_pair<std::uint16_t, std::uint16_t>(1033, 1200), true);
    const std::wstring neutral = make("neutral.exe", std::make_pair<std::uint16_t, std::uint16_t>(0, 1200), true);
    const std::wstring noTranslation = make("notrans.exe", std::nullopt, true);
    const std::wstring bare = make("bare.exe", std::nullopt, false);

    struct Case {
        std::wstring path;
        std::wstring key;
        std::wstring expected;
    };
    // Two kinds of failure differ here. With a version resource, a string that cannot be found
    // empties the value; without a resource, or without a file, the caller's value is left alone.
    // Key names match in any case.
    const Case cases[] = {
        {english, L"Language", L"English (1033)"},
        {english, L"lAnGuAgE", L"English (1033)"},
        {neutral, L"Language", L"Neutral (0)"},
        {english, L"ProductName", L"Corvane Velmora"},
        {english, L"companyname", L"Corvane"},
        {english, L"LegalCopyright", L""},
        {noTranslation, L"ProductName", L""},
        {bare, L"ProductName", L"unchanged"},
        {L"/no/such/file.exe", L"ProductName", L"unchanged"},
    };
    for (const auto& c : cases) {
        // Set anew for each row, so that an untouched value can be told from one that was emptied.
        std::wstring value = L"unchanged";
        getFileVersionValue(c.path, c.key, value);
        EXPECT_EQ(value, c.expected) << std::string(c.key.begin(), c.key.end());
    }

    const int fd = ::open(std::filesystem::path(english).c_str(), O_RDONLY);
    const auto numbers = getFileVersionNumbers(fd);
    EXPECT_EQ(numbers.major, 2);
    EXPECT_EQ(numbers.minor, 3);
    EXPECT_EQ(numbers.third, 4);
    EXPECT_EQ(numbers.build, 1219);
    std::wstring owner;
    EXPECT_EQ(getFileOwner(fd, owner), 0u);
    // The expected name belongs to files owned by root, so it is compared only when the test, and
    // thus the file it made, is root's.
    if (::geteuid() == 0) {
        EXPECT_EQ(owner, L"NT AUTHORITY\\SYSTEM");
    }
    ::close(fd);
    // 6 is the Windows error code for an invalid handle.
    EXPECT_EQ(getFileOwner(-1, owner), 6u);

    // The map's keys are the request and its values the result: the x marks show which ones were
    // overwritten. A missing string becomes empty.
    std::map<std::wstring, std::wstring> strings{{L"CompanyName", L"x"}, {L"Language", L"x"}, {L"Missing", L"x"}};
    getVersionStrings(english, strings);
    EXPECT_EQ(strings[L"CompanyName"], L"Corvane");
    EXPECT_EQ(strings[L"Language"], L"English (1033)");
    EXPECT_EQ(strings[L"Missing"], L"");
    std::map<std::wstring, std::wstring> untouched{{L"Language", L"x"}};
    getVersionStrings(noTranslation, untouched);
    // Without a translation the whole map stays as it was, whereas getFileVersionValue empties its
    // value for the same file.
    EXPECT_EQ(untouched[L"Language"], L"x");
}

TEST(FileFacts, FileTimes)
{
    FileAttributeData data;
    data.creationTime = unixSecondsToFileTime(1700000000);
    // One nanosecond short of the next second: the conversion back must cut the fraction off, not
    // round up to 1700000002.
    data.lastWriteTime = unixSecondsToFileTime(1700000001, 999999999);
    // File times count steps of 100 nanoseconds from 1601; the first number is the start of 1970
    // and the second is one second.
    data.lastAccessTime = 116444736000000000LL - 10000000LL;  // one second before 1970
    std::int64_t created = 0, written = 0, accessed = 0;
    // A time before 1970 makes the result false, yet all three outputs are still written: the -1
    // below replaces the initial 0.
    EXPECT_FALSE(fileTimesToUnixSeconds(data, created, written, accessed));
    EXPECT_EQ(created, 1700000000);
    EXPECT_EQ(written, 1700000001);
    EXPECT_EQ(accessed, -1);
    data.lastAccessTime = data.creationTime;
    EXPECT_TRUE(fileTimesToUnixSeconds(data, created, written, accessed));
}
