/*
 * Checks how a process image is judged to be the product's own. writeImage builds a small PE file
 * with a chosen version and product name and hashes it; the tests put path, hash and signer facts
 * into a ProcessInfo and ask isProductHash, with or without an open descriptor. A yes needs a
 * trusted signer with the maker's subject first, then either a cached hash or a file whose version
 * and name pass. The maker's subject comes from a registry value, so tests that need a known maker
 * write it before their first query.
 */
#include "Keelhold/FileSignature/SigningFixture.h"
#include "Platform/PE/fixtures/PeFixture.h"

#include "Keelhold/FileSignature/FileSignature.h"
#include "Keelhold/ProcessEvaluator/OwnProduct.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cwctype>
#include <fcntl.h>
#include <unistd.h>

namespace Reg = VL::Platform::Registry;
using VL::ProcessEvaluator::isProductHash;

namespace {

// The empty OU= belongs to the text: the certificate made further down has no OU, yet its subject
// has to match this string.
const std::wstring Maker = L"C=DE, S=Bavaria, L=Munich, O=Corvane Test, OU=, CN=Corvane Test Signer";

struct Image {
    std::wstring path;
    std::wstring hash;
};

// Without a version the image gets no version strings either, so productName is then ignored. The
// hash is taken from the finished file by the same function the process provider uses.
Image writeImage(const VL::Test::TempDir& dir, const std::string& name, std::optional<std::array<std::uint16_t, 4>> version,
                 const std::wstring& productName)
{
    VL::Test::PeShape shape;
    if (version) {
        VL::Test::VersionShape v;
        for (int i = 0; i < 4; ++i) v.file[i] = (*version)[i];
        v.strings = {{L"ProductName", productName}};
        shape.version = v;
    }
    const auto path = dir / name;
    VL::Test::writeFile(path, VL::Test::buildPe(shape));
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string hash;
    VL::ProcessProvider::Process::hashFileContents(fd, hash);
    ::close(fd);
    return {path.wstring(), std::wstring(hash.begin(), hash.end())};
}

}  // namespace

TEST(OwnProduct, SignerVersionAndNameTable)
{
    VL::Test::PrivateRoot root;
    ASSERT_TRUE(Reg::writeValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent",
                                VL::ProcessEvaluator::MakerSubjectValue, Reg::Value::string(Maker)));
    VL::Test::TempDir dir;
    using V = std::array<std::uint16_t, 4>;
    struct File {
        const char* name;
        std::optional<V> version;
        std::wstring productName;
        bool passes;  // with the maker's trusted signature
    };
    const File files[] = {
        {"exact.exe", V{2, 0, 0, 1219}, L"CORVANE VELMORA", true},
        {"older-build.exe", V{2, 0, 0, 1218}, L"Corvane Velmora", false},
        {"older-major.exe", V{1, 9, 0, 5000}, L"Corvane Velmora", false},
        {"newer.exe", V{3, 1, 2, 1219}, L"corvane velmora", true},
        {"parts-one-by-one.exe", V{3, 0, 0, 500}, L"Corvane Velmora", false},
        {"no-resource.exe", std::nullopt, L"", false},
        {"longer-name.exe", V{2, 0, 0, 1219}, L"Corvane Velmora Agent", false},
    };
    struct Signer {
        const char* name;
        std::wstring subject;
        bool trusted;
        bool allowed;
    };
    // Subject and trust must both hold. The maker comes first on purpose of order: once it has
    // passed a file, the signers below it meet an already cached hash and must still be refused.
    const Signer signers[] = {
        {"maker", Maker, true, true},
        {"maker in other case", L"c=de, s=bavaria, l=munich, o=corvane test, ou=, cn=corvane test signer", true, true},
        {"other subject", L"C=US, S=, L=, O=Other, OU=, CN=Other", true, false},
        {"untrusted", Maker, false, false},
        {"empty subject", L"", true, false},
    };
    for (const auto& file : files) {
        // Written once per file, so both rounds ask about the same hash.
        const Image image = writeImage(dir, file.name, file.version, file.productName);
        // Twice: the second round answers passed hashes from the cache.
        for (int round = 0; round < 2; ++round) {
            for (const auto& signer : signers) {
                SCOPED_TRACE(std::string(file.name) + " / " + signer.name + " / round " + std::to_string(round));
                ProcessInfo info;
                info.hash = image.hash;
                info.path = image.path;
                info.signer.subject = signer.subject;
                info.signer.isTrusted = signer.trusted;
                EXPECT_EQ(isProductHash(info), file.passes && signer.allowed);
            }
        }
    }
}

TEST(OwnProduct, CacheAndTheOpenImage)
{
    VL::Test::PrivateRoot root;
    ASSERT_TRUE(Reg::writeValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent",
                                VL::ProcessEvaluator::MakerSubjectValue, Reg::Value::string(Maker)));
    VL::Test::TempDir dir;
    // No row of the table above pairs 2.0.0.1219 with this spelling of the name, so the first
    // query here has to read the image.
    const Image image = writeImage(dir, "agent.exe", std::array<std::uint16_t, 4>{2, 0, 0, 1219}, L"Corvane Velmora");
    ProcessInfo info;
    info.hash = image.hash;
    info.path = image.path;
    info.signer.subject = Maker;
    info.signer.isTrusted = true;

    // Read through the descriptor: the path may already name another file.
    const int fd = ::open(std::filesystem::path(image.path).c_str(), O_RDONLY);
    // An open descriptor keeps the contents readable after the name is gone, so a yes can only
    // come from reading through fd.
    std::filesystem::remove(std::filesystem::path(image.path));
    EXPECT_TRUE(isProductHash(info, fd));
    ::close(fd);
    // Cached now: no file needed, the hash compared without regard to case.
    for (auto& c : info.hash) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    EXPECT_TRUE(isProductHash(info));
    // The signer test still comes first.
    info.signer.isTrusted = false;
    EXPECT_FALSE(isProductHash(info));

    // A hash of the wrong form is never cached or matched.
    info.signer.isTrusted = true;
    info.hash = L"not-a-hash";
    EXPECT_FALSE(isProductHash(info));
}

TEST(OwnProduct, CompiledInSubjectWithoutTheSetting)
{
    VL::Test::PrivateRoot root;
    EXPECT_FALSE(VL::ProcessEvaluator::makerCertificateSubject().empty());
    // An empty subject must not match, or a signature without subject facts would count as the
    // maker's.
    EXPECT_FALSE(VL::ProcessEvaluator::isMakerCertificateSubject(L""));
    EXPECT_TRUE(VL::ProcessEvaluator::isProductName(L"cORVANE vELMORA"));
    // One letter short: a prefix of the name is not enough.
    EXPECT_FALSE(VL::ProcessEvaluator::isProductName(L"Corvane Velmor"));
}

// The agent's own program as it ships: signed by the maker under a root of the system's CA
// store, with no bundle of the agent's own roots. It is the product's; with the root gone from
// the store it is not.
TEST(OwnProduct, SignedUnderARootOfTheSystemStore)
{
    if (VL::Test::run({"osslsigncode", "--version"}) != 0) GTEST_SKIP() << "osslsigncode is not installed";
    VL::Test::PrivateRoot root;
    ASSERT_TRUE(Reg::writeValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent",
                                VL::ProcessEvaluator::MakerSubjectValue, Reg::Value::string(Maker)));
    VL::Test::TempDir dir;
    const auto ca = VL::Test::makeCertificate({{"C", "DE"}, {"O", "Corvane Test Root"}, {"CN", "Corvane Test Root CA"}},
                                              -1, 3650, nullptr, true, 1);
    // Issued by ca through &ca, whereas the root is made with no issuer. ST has to come out as S=
    // and the missing OU as an empty OU= for the subject to equal Maker.
    const auto maker = VL::Test::makeCertificate(
        {{"C", "DE"}, {"ST", "Bavaria"}, {"L", "Munich"}, {"O", "Corvane Test"}, {"CN", "Corvane Test Signer"}}, -1, 365,
        &ca, false, 2);
    VL::Test::writePem(dir / "maker.pem", dir / "maker.key", maker);
    const Image unsignedImage =
        writeImage(dir, "unsigned.exe", std::array<std::uint16_t, 4>{2, 0, 0, 1219}, L"Corvane Velmora");
    const auto signedPath = dir / "agent.exe";
    // Signing changes the file's bytes, so unsignedImage.hash is of no use afterwards; the loop
    // hashes the signed file again.
    ASSERT_TRUE(VL::Test::sign(unsignedImage.path, signedPath, dir / "maker.pem", dir / "maker.key"));
    // OpenSSL finds certificates in a directory by a file name made from the subject's hash. The
    // returned path is kept so that the root can be removed later.
    const auto stored = VL::Test::writeHashedCertificate(dir / "system-certs", ca);
    // Names a file this test does not create, leaving the directory below as the one source of
    // roots.
    VL::Test::ScopedEnv certFile("SSL_CERT_FILE", (dir / "none.pem").c_str());
    VL::Test::ScopedEnv certDir("SSL_CERT_DIR", (dir / "system-certs").c_str());

    // The order matters: by the second pass this hash has already been accepted once, so the
    // refusal shows that a cached hash does not make up for lost trust.
    for (const bool inStore : {true, false}) {
        SCOPED_TRACE(inStore ? "root in the system store" : "root gone from it");
        if (!inStore) std::filesystem::remove(stored);
        const int fd = ::open(signedPath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ProcessInfo info;
        std::string hash;
        VL::ProcessProvider::Process::hashFileContents(fd, hash);
        info.hash.assign(hash.begin(), hash.end());
        info.path = signedPath.wstring();
        // The path is left empty, so the signature has to be read through the descriptor, like the
        // hash above.
        info.signer = FileSignature().verify(L"", fd);
        EXPECT_EQ(info.signer.isTrusted, inStore);
        EXPECT_EQ(isProductHash(info, fd), inStore);
        ::close(fd);
    }
}

TEST(OwnProduct, ASubjectChangedBetweenTwoStartsIsTheOneTheNextStartUses)
{
    VL::Test::PrivateRoot root;
    const std::wstring key = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";
    const std::wstring other = L"C=US, S=, L=, O=Other Maker, OU=, CN=Other Maker";
    ASSERT_TRUE(Reg::writeValue(key, VL::ProcessEvaluator::MakerSubjectValue, Reg::Value::string(Maker)));
    EXPECT_TRUE(VL::ProcessEvaluator::isMakerCertificateSubject(Maker));
    ASSERT_TRUE(Reg::writeValue(key, VL::ProcessEvaluator::MakerSubjectValue, Reg::Value::string(other)));
    // Within one process the new value counts at once, so the subject must be read again for each
    // question and not kept from the first.
    EXPECT_FALSE(VL::ProcessEvaluator::isMakerCertificateSubject(Maker));
    EXPECT_TRUE(VL::ProcessEvaluator::isMakerCertificateSubject(other));
    // Removed: the compiled-in subject again.
    ASSERT_TRUE(Reg::deleteValue(key, VL::ProcessEvaluator::MakerSubjectValue));
    EXPECT_FALSE(VL::ProcessEvaluator::isMakerCertificateSubject(other));
}
