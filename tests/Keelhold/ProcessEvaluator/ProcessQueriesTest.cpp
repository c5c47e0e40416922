#include "Platform/PE/fixtures/PeFixture.h"
#include "Platform/Process/ChildProcess.h"

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Accounts/Accounts.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

using namespace VL::ProcessProvider::Process;

namespace {

constexpr uid_t Nobody = 65534;

std::string sha1Hex(const std::vector<std::uint8_t>& data)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), digest);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : digest) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

std::wstring devicePath(const std::filesystem::path& linuxPath)
{
    std::wstring text = L"\\Device\\HarddiskVolume1" + linuxPath.wstring();
    for (auto& c : text) if (c == L'/') c = L'\\';
    return text;
}

}  // namespace

TEST(Hashing, EmptyChunkBoundaryAndShrinkingFiles)
{
    VL::Test::TempDir dir;
    std::mt19937 random(7);
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65535), std::size_t(65536),
                             std::size_t(65537), std::size_t(3 * 65536 + 17), std::size_t(262143),
                             std::size_t(262144), std::size_t(262145),
                             // around one read and over several of them
                             std::size_t(1048575), std::size_t(1048576), std::size_t(1048577),
                             std::size_t(9 * 1048576 + 3)}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> data(size);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        const auto path = dir / ("f" + std::to_string(size));
        VL::Test::writeFile(path, data);
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::string hash = "stale";
        EXPECT_EQ(hashFileContents(fd, hash), static_cast<std::int64_t>(size));
        EXPECT_EQ(hash, sha1Hex(data));
        if (size == 0) {
            EXPECT_EQ(hash, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
            // Nothing to evaluate in an empty image.
            std::string imageHash = "unchanged";
            SignerInfo signer;
            EXPECT_FALSE(readFromProcessFileHandle(fd, imageHash, signer));
            EXPECT_EQ(imageHash, "unchanged");
        }
        ::close(fd);
    }

    std::string hash = "stale";
    EXPECT_EQ(hashFileContents(-1, hash), -3);
    EXPECT_EQ(hash, "");

    // A file whose content ends before its stated size, as one that shrank.
    const int sys = ::open("/sys/class/net/lo/mtu", O_RDONLY);
    if (sys >= 0) {
        struct stat info {};
        ::fstat(sys, &info);
        if (info.st_size == 4096) {
            EXPECT_EQ(hashFileContents(sys, hash), -4);
            EXPECT_EQ(hash, "");
        }
        ::close(sys);
    }
}

TEST(Hashing, ImageHashAndCachedSigner)
{
    VL::Test::TempDir dir;
    const auto path = dir / "unsigned.exe";
    VL::Test::writeFile(path, VL::Test::buildPe({}));
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string hash;
    SignerInfo signer;
    signer.status = 42;
    ASSERT_TRUE(readFromProcessFileHandle(fd, hash, signer));
    EXPECT_EQ(hash, sha1Hex(VL::Test::readFile(path)));
    EXPECT_EQ(signer.status, 0);
    ::close(fd);

    // The cache answers for the content's hash, whatever file it comes from.
    SignerInfo planted;
    planted.status = 1;
    planted.subject = L"planted";
    cacheSignerInfo(hash, planted);
    const auto copy = dir / "copy.exe";
    std::filesystem::copy_file(path, copy);
    const int copyFd = ::open(copy.c_str(), O_RDONLY);
    ASSERT_TRUE(readFromProcessFileHandle(copyFd, hash, signer));
    EXPECT_EQ(signer.subject, L"planted");
    ::close(copyFd);
}

TEST(SignerCache, LeastRecentlyUsedGoesFirst)
{
    auto key = [](const char* prefix, std::size_t i) {
        const std::string number = std::to_string(i);
        return prefix + std::string(39 - number.size(), '0') + number;
    };
    SignerInfo info;
    for (std::size_t i = 0; i < signerCacheCapacity; ++i) cacheSignerInfo(key("F", i), info);
    EXPECT_EQ(signerCacheSize(), signerCacheCapacity);
    cacheSignerInfo(key("A", 0), info);  // evicts F0
    SignerInfo found;
    EXPECT_FALSE(lookupSignerInfo(key("F", 0), found));
    EXPECT_TRUE(lookupSignerInfo(key("F", 1), found));  // F1 becomes the most recent
    cacheSignerInfo(key("B", 0), info);                 // evicts F2, not F1
    EXPECT_TRUE(lookupSignerInfo(key("F", 1), found));
    EXPECT_FALSE(lookupSignerInfo(key("F", 2), found));
    EXPECT_TRUE(lookupSignerInfo(key("F", 3), found));

    // A second insertion replaces the entry.
    info.status = 6;
    cacheSignerInfo(key("A", 0), info);
    ASSERT_TRUE(lookupSignerInfo(key("A", 0), found));
    EXPECT_EQ(found.status, 6);
    EXPECT_EQ(signerCacheSize(), signerCacheCapacity);
}

TEST(FileOpening, PathsSharingAndImpersonation)
{
    VL::Test::TempDir dir;
    const auto file = dir / "image.exe";
    VL::Test::writeFile(file, VL::Test::buildPe({}));
    std::wstring dos = L"C:" + file.wstring();
    for (auto& c : dos) if (c == L'/') c = L'\\';

    for (const std::wstring& path : {dos, devicePath(file), std::wstring(L"\\DEVICE\\HARDDISKVOLUME1") + devicePath(file).substr(23)}) {
        int fd = -1;
        bool sharing = true;
        EXPECT_TRUE(getFileHandleEx(path, nullptr, false, fd, sharing)) << std::string(path.begin(), path.end());
        EXPECT_FALSE(sharing);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(GetNtPathFromHandle(fd), devicePath(file));
            ::close(fd);
        }
    }

    int fd = 7;
    bool sharing = true;
    EXPECT_FALSE(getFileHandleEx(L"C:\\no\\such\\file.exe", nullptr, false, fd, sharing));
    EXPECT_FALSE(sharing);
    EXPECT_EQ(fd, -1);
    sharing = true;
    EXPECT_FALSE(getFileHandleEx(L"", nullptr, false, fd, sharing));
    EXPECT_TRUE(sharing);  // untouched

    // Another process writing the file: a sharing violation.
    VL::Test::ChildProcess writer({"/bin/sh", "-c", "exec 3>>'" + file.string() + "'; exec sleep 30"});
    bool violation = false;
    for (int i = 0; i < 200 && !violation; ++i) {
        if (getFileHandleEx(dos, nullptr, false, fd, sharing)) {
            ::close(fd);
            usleep(10000);
        } else {
            violation = sharing;
        }
    }
    EXPECT_TRUE(violation);
    writer.stop();

    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        ::chmod(dir.path().c_str(), 0755);
        const auto nobody = std::make_shared<VL::Platform::Token>(Nobody, Nobody, std::vector<gid_t>{}, -1);
        EXPECT_FALSE(getFileHandleEx(dos, nobody, true, fd, sharing));
        EXPECT_FALSE(sharing);
        // The same token without impersonation opens as the service.
        EXPECT_TRUE(getFileHandleEx(dos, nobody, false, fd, sharing));
        ::close(fd);
    }
}

TEST(ProcessFacts, LiveChildAsAnotherUserAndADeadOne)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    VL::Test::ChildProcess child({sleep, "30", " 1"}, Nobody, Nobody);
    TokenPtr token;
    ProcessHandlePtr process;
    ASSERT_TRUE(getProcessTokenAndHandle(child.pid(), token, process));
    EXPECT_EQ(getProcessImage(process), devicePath(sleep));
    EXPECT_EQ(getFileProcessCmdLineOrImagePath(process), std::wstring(sleep.begin(), sleep.end()) + L" 30 \" 1\"");
    std::wstring sid;
    EXPECT_TRUE(getProcessSidString(process, sid));
    EXPECT_EQ(sid, L"S-1-22-1-65534");
    std::wstring user, domain;
    getFileProcessOwner(child.pid(), user, domain);
    EXPECT_EQ(domain + L"\\" + user, VL::Platform::Accounts::qualifiedName(Nobody));
    EXPECT_EQ(domain, VL::Platform::Accounts::domainName());

    const pid_t pid = child.pid();
    child.stop();
    EXPECT_EQ(getProcessImage(process), L"");
    EXPECT_EQ(getFileProcessCmdLineOrImagePath(process), L"");
    user = L"x";
    domain = L"y";
    getFileProcessOwner(pid, user, domain);
    EXPECT_EQ(user, L"");
    EXPECT_EQ(domain, L"");
    TokenPtr untouched = token;
    EXPECT_FALSE(getProcessTokenAndHandle(pid, untouched, process));
    EXPECT_EQ(untouched, token);
    EXPECT_FALSE(process);
}

TEST(Accounts, SidFromAccountName)
{
    std::wstring sid;
    EXPECT_EQ(getSidFromAccountName(L"root", nullptr), 87u);
    EXPECT_EQ(getSidFromAccountName(L"NT AUTHORITY\\SYSTEM", &sid), 0u);
    EXPECT_EQ(sid, L"S-1-5-18");
    EXPECT_EQ(getSidFromAccountName(L"nobody", &sid), 0u);
    EXPECT_EQ(sid, L"S-1-22-1-65534");
    EXPECT_EQ(getSidFromAccountName(VL::Platform::Accounts::domainName() + L"\\nobody", &sid), 0u);
    EXPECT_EQ(getSidFromAccountName(L"no-such-account-here", &sid), 0x80070534u);
    EXPECT_EQ(getSidFromAccountName(L"OTHERHOST\\nobody", &sid), 0x80070534u);
}

TEST(ImageTests, ManagedImageAndExtensions)
{
    VL::Test::TempDir dir;
    auto file = [&](const char* name, const std::string& content) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return ::open(path.c_str(), O_RDONLY);
    };
    struct Case {
        std::wstring path;
        std::string content;
        bool open;
        int expected;
    };
    const Case cases[] = {
        {L"C:\\Apps\\X\\AppxManifest.XML", "", false, 2},
        {L"C:\\Apps\\X\\AppxMetadata\\AppxBundleManifest.xml", "", false, 2},
        {L"C:\\a.exe", "", false, -10},
        {L"C:\\a.exe", "M", true, 0},
        {L"C:\\a.exe", "MZ\x90", true, 1},
        {L"C:\\a.exe", "ZM", true, 1},
        {L"C:\\a.txt", "hello", true, 0},
        {L"C:\\usr\\bin\\true", "\x7f" "ELF\x02", true, 1},
        {L"C:\\usr\\bin\\x", "\x7f" "EL", true, 0},
        {L"C:\\usr\\bin\\run", "#!/bin/sh\n", true, 1},
        {L"C:\\a.txt", "#x", true, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const int fd = c.open ? file(("f" + std::to_string(n++)).c_str(), c.content) : -1;
        EXPECT_EQ(isManagedImage(c.path, fd), c.expected) << std::string(c.path.begin(), c.path.end());
        if (fd >= 0) ::close(fd);
    }

    EXPECT_TRUE(hasExecutableExtension(L"C:\\A.EXE"));
    EXPECT_TRUE(hasExecutableExtension(L"C:\\lib.Dll"));
    EXPECT_TRUE(hasExecutableExtension(L"C:\\pkg\\appxmanifest.xml"));
    EXPECT_FALSE(hasExecutableExtension(L"C:\\a.exe.txt"));
    EXPECT_TRUE(hasExecutableExtension(L"C:\\usr\\bin\\true"));
    EXPECT_TRUE(hasExecutableExtension(L"C:\\lib\\libz.so"));
    EXPECT_TRUE(hasExecutableExtension(L"C:\\opt\\run.sh"));
    EXPECT_FALSE(hasExecutableExtension(L"C:\\home\\notes.md"));
    EXPECT_FALSE(hasExecutableExtension(L"C:\\dir\\"));
    EXPECT_FALSE(hasExecutableExtension(L"C:\\a.ex"));
    EXPECT_TRUE(startsWithDevicePrefix(L"\\Device\\HarddiskVolume1\\a"));
    EXPECT_TRUE(startsWithDevicePrefix(L"\\DEVICE\\x"));
    EXPECT_FALSE(startsWithDevicePrefix(L"\\devic"));
    EXPECT_FALSE(startsWithDevicePrefix(L"C:\\device"));

    std::wstring package, path, manifest;
    int manifestFd = -1, signatureFd = -1;
    EXPECT_EQ(queryPackageId(package, nullptr), 120u);
    EXPECT_FALSE(getPackageManifestFiles(package, nullptr, manifest, manifestFd, signatureFd));
    EXPECT_EQ(manifestFd, -1);
}
