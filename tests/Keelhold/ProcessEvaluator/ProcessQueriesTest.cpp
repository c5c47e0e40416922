/*
 * Runs the process queries against real files, descriptors and child processes and compares the
 * results with values worked out independently. Content hashes come first because they are also
 * the keys of the signer cache, which is shared by the whole test process and keeps its entries
 * from one test to the next. The opening tests then cover path spellings, sharing, impersonation
 * and special files, and the process tests read images, command lines and owners of live, held and
 * stopped children. Account names and image recognition by content or name close the set. Tests
 * that must hold a start or change user skip without root.
 */
#include "Platform/PE/fixtures/PeFixture.h"
#include "Platform/Process/ChildProcess.h"

#include "Keelhold/FileSignature/FilePaths.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Accounts/Accounts.h"
#include "support/HeldStart.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <random>

using namespace VL::ProcessProvider::Process;

namespace {

// The process tests start a child under this uid and expect it as the last part of the SID,
// S-1-22-1-65534; the account test expects the same SID for the name nobody.
constexpr uid_t Nobody = 65534;

// Reference digest to compare with, computed in one call over the whole buffer. The digits are
// upper case because the hashes are compared as text: the byte 0xDA becomes "DA", from digits[13]
// and digits[10].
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

// Expected device form of an absolute Linux path: /tmp/a.exe becomes
// \Device\HarddiskVolume1\tmp\a.exe. The path's leading slash supplies the separator after the
// volume, so a relative path would give a wrong name.
std::wstring devicePath(const std::filesystem::path& linuxPath)
{
    std::wstring text = L"\\Device\\HarddiskVolume1" + linuxPath.wstring();
    for (auto& c : text) if (c == L'/') c = L'\\';
    return text;
}

std::wstring dosPath(const std::filesystem::path& linuxPath)
{
    std::wstring text = L"C:" + linuxPath.wstring();
    for (auto& c : text) if (c == L'/') c = L'\\';
    return text;
}

}  // namespace

TEST(Hashing, EmptyChunkBoundaryAndShrinkingFiles)
{
    VL::Test::TempDir dir;
    std::mt19937 random(7);
    // Sizes lie just below, on and just above 65536, 262144 and 1048576 bytes, where a loop
    // reading in pieces could drop or repeat a byte. The two sums leave a short last piece, for
    // example 9 * 1048576 + 3 = 9437187 bytes.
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
        // An empty file still hashes successfully, returning 0 and the digest of no bytes, but it
        // is refused as an image and the caller's hash string is left as it was.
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
    // Failures are negative and clear the hash, so a stale value cannot be taken for a result: -3
    // for a descriptor that cannot be hashed, -4 below for content that ends too early.
    EXPECT_EQ(hashFileContents(-1, hash), -3);
    EXPECT_EQ(hash, "");

    // A file whose content ends before its stated size, as one that shrank.
    const int sys = ::open("/sys/class/net/lo/mtu", O_RDONLY);
    if (sys >= 0) {
        struct stat info {};
        ::fstat(sys, &info);
        // A sysfs attribute usually states a size of 4096 while holding a few characters, so
        // reading ends long before the stated size. Where the size differs, the case is left out.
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
    // A value the call has to overwrite; the 0 expected below would otherwise prove nothing.
    signer.status = 42;
    ASSERT_TRUE(readFromProcessFileHandle(fd, hash, signer));
    EXPECT_EQ(hash, sha1Hex(VL::Test::readFile(path)));
    EXPECT_EQ(signer.status, 0);
    ::close(fd);

    // The cache answers for the content's hash, whatever file it comes from.
    SignerInfo planted;
    planted.status = 1;
    planted.subject = L"planted";
    // The copy has the same bytes and so the same hash. Reading it must return this entry,
    // although the first read of that content gave status 0.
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
    // Makes keys as long as a SHA-1 in hex: one prefix letter and 39 digits. For i = 12 that is
    // the prefix, 37 zeros and "12".
    auto key = [](const char* prefix, std::size_t i) {
        const std::string number = std::to_string(i);
        return prefix + std::string(39 - number.size(), '0') + number;
    };
    SignerInfo info;
    // Filling the whole capacity with new keys pushes out whatever earlier tests left, so the size
    // is exact and F0 is the oldest entry from here on.
    for (std::size_t i = 0; i < signerCacheCapacity; ++i) cacheSignerInfo(key("F", i), info);
    EXPECT_EQ(signerCacheSize(), signerCacheCapacity);
    cacheSignerInfo(key("A", 0), info);  // evicts F0
    SignerInfo found;
    EXPECT_FALSE(lookupSignerInfo(key("F", 0), found));
    // The lookup itself changes the order: F1 moves to the front and leaves F2 as the oldest. The
    // steps below depend on this sequence, so an extra lookup added between them can change which
    // entry is evicted.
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

    // Three spellings of one file: drive letter, device name, and device name in capitals. The
    // prefix \Device\HarddiskVolume1 has 23 characters, so substr(23) starts at the backslash
    // after it.
    for (const std::wstring& path : {dos, devicePath(file), std::wstring(L"\\DEVICE\\HARDDISKVOLUME1") + devicePath(file).substr(23)}) {
        int fd = -1;
        bool sharing = true;
        EXPECT_TRUE(getFileHandleEx(path, nullptr, false, fd, sharing)) << std::string(path.begin(), path.end());
        EXPECT_FALSE(sharing);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            // Whichever spelling opened the file, the descriptor leads back to the same device
            // path.
            EXPECT_EQ(GetNtPathFromHandle(fd), devicePath(file));
            ::close(fd);
        }
    }

    int fd = 7;
    bool sharing = true;
    EXPECT_FALSE(getFileHandleEx(L"C:\\no\\such\\file.exe", nullptr, false, fd, sharing));
    EXPECT_FALSE(sharing);
    EXPECT_EQ(fd, -1);
    // An empty path fails without writing the sharing flag, unlike the missing file above, which
    // resets it to false. Callers have to initialise the flag themselves.
    sharing = true;
    EXPECT_FALSE(getFileHandleEx(L"", nullptr, false, fd, sharing));
    EXPECT_TRUE(sharing);  // untouched

    // Another process writing the file: a sharing violation.
    VL::Test::ChildProcess writer({"/bin/sh", "-c", "exec 3>>'" + file.string() + "'; exec sleep 30"});
    // The shell opens the file at some moment after the child starts, so the open is retried, up
    // to 200 times with 10 ms after each success. Appending keeps the content unchanged, and sleep
    // inherits descriptor 3 and holds it open.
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
    // The writer has to be gone before the next opens, which expect no sharing violation.
    writer.stop();

    if (::geteuid() == 0) {
        // The file is readable by its owner alone while the folder may be entered by everyone, so
        // the refusal comes from the file's mode. Being denied access must not be reported as a
        // sharing violation.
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

// What a path from a process or the driver may name in place of a file: none of it is handed
// out for reading, none of it blocks, and no link is followed on any level.
TEST(FileOpening, SpecialFilesAndLinksAreRefusedAtOnce)
{
    VL::Test::TempDir dir;
    const auto real = dir / "real.exe";
    VL::Test::writeFile(real, VL::Test::buildPe({}));
    std::filesystem::create_directory(dir / "folder");
    VL::Test::writeFile(dir / "folder" / "inner.exe", VL::Test::buildPe({}));
    ASSERT_EQ(::mkfifo((dir / "fifo.exe").c_str(), 0600), 0);
    std::filesystem::create_symlink(real, dir / "link.exe");
    std::filesystem::create_symlink("/dev/zero", dir / "zero.exe");
    std::filesystem::create_directory_symlink(dir / "folder", dir / "linked");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket.exe").string();
    // Strictly smaller, because the copy below takes size() + 1 bytes to include the terminating
    // null. Binding is enough to create the socket file; nothing listens on it.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        const char* name;
        std::filesystem::path path;
        bool opens;
    };
    const Case cases[] = {
        {"regular file", real, true},
        {"file in a folder", dir / "folder" / "inner.exe", true},
        {"FIFO", dir / "fifo.exe", false},
        {"link to a file", dir / "link.exe", false},
        {"link to a device", dir / "zero.exe", false},
        {"file below a linked folder", dir / "linked" / "inner.exe", false},
        {"folder", dir / "folder", false},
        {"device", "/dev/null", false},
        {"socket", dir / "socket.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening a FIFO for reading waits until a writer appears, so both opens run on another
        // thread where five seconds can be enforced.
        auto opened = std::async(std::launch::async, [&] {
            int fd = -1;
            bool sharing = true;
            const bool got = getFileHandleEx(dosPath(c.path), nullptr, false, fd, sharing);
            if (fd >= 0) ::close(fd);
            const bool read = static_cast<bool>(openFileForReading(devicePath(c.path)));
            return std::make_pair(got && !sharing, read);
        });
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let the blocked open go before failing.
            const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // The future of std::async waits in its destructor, so failing while the open is still
            // blocked would hang the test. The write end stays open until the thread has finished.
            opened.wait();
            if (writer >= 0) ::close(writer);
            FAIL() << "the open blocked";
        }
        const auto [byHandle, forReading] = opened.get();
        EXPECT_EQ(byHandle, c.opens);
        EXPECT_EQ(forReading, c.opens);
    }
    ::close(listener);

    // A descriptor of something other than a regular file is neither hashed nor an image.
    for (const char* special : {"fifo.exe", "zero.exe"}) {
        SCOPED_TRACE(special);
        // Opened directly, this time following the link to /dev/zero. O_NONBLOCK lets the FIFO
        // open without a writer.
        const int fd = ::open((dir / special).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string hash = "stale";
        EXPECT_EQ(hashFileContents(fd, hash), -3);
        EXPECT_EQ(hash, "");
        EXPECT_EQ(isManagedImage(L"C:\\x.exe", fd), 0);
        ::close(fd);
    }
}

// The arguments of a start held inside execve are the new program's, never the line of the
// image the exec replaces; anything else that is no exec has its own line.
TEST(ProcessFacts, TheCommandLineOfADriverRequestIsTheStartedPrograms)
{
    if (::geteuid() != 0) GTEST_SKIP() << "holding a start needs root";
    VL::Test::TempDir dir;
    const std::string program = (dir / "program").string();
    std::filesystem::copy_file("/bin/true", program);
    VL::Test::HeldStartGate gate(dir.path());
    if (!gate.problem.empty()) GTEST_SKIP() << gate.problem;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child's first argument is "started" and not the path, so the expected line can only come
    // from the arguments. If the exec fails, the child exits with 127 and the status check below
    // fails.
    if (child == 0) {
        ::execl(program.c_str(), "started", "--its own", "line", nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(gate.waitFor(child));
    TokenPtr token;
    ProcessHandlePtr process;
    // Both lines must be read while the start is held. The results are kept and checked only after
    // allowAll and waitpid, so that a failed check does not leave the child held or unreaped.
    const bool opened = getProcessTokenAndHandle(child, token, process);
    const std::wstring held = opened ? getDriverRequestCommandLine(process) : L"?";
    const std::wstring replaced = opened ? getFileProcessCmdLineOrImagePath(process) : L"?";
    gate.allowAll();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(opened);
    // Only the argument containing a space is put in quotes.
    EXPECT_EQ(held, L"started \"--its own\" line");
    EXPECT_NE(replaced, held) << "/proc shows the replaced image's line while the start is held";

    // A process outside an exec: its own line; a gone one: none.
    VL::Test::ChildProcess sleeper({"/bin/sleep", "30", "0"});
    ASSERT_TRUE(getProcessTokenAndHandle(sleeper.pid(), token, process));
    EXPECT_EQ(getDriverRequestCommandLine(process), L"/bin/sleep 30 0");
    sleeper.stop();
    EXPECT_EQ(getDriverRequestCommandLine(process), L"");
}

TEST(ProcessFacts, LiveChildAsAnotherUserAndADeadOne)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    // Resolved first because /bin may itself be a link, and the process reports the path of the
    // real file.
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

    // Kept for the queries after the stop: the handle then yields empty strings, and the pid
    // yields neither owner nor handles.
    const pid_t pid = child.pid();
    child.stop();
    EXPECT_EQ(getProcessImage(process), L"");
    EXPECT_EQ(getFileProcessCmdLineOrImagePath(process), L"");
    user = L"x";
    domain = L"y";
    getFileProcessOwner(pid, user, domain);
    EXPECT_EQ(user, L"");
    EXPECT_EQ(domain, L"");
    // On failure the two outputs differ: the token keeps its previous value, while the process
    // handle is cleared.
    TokenPtr untouched = token;
    EXPECT_FALSE(getProcessTokenAndHandle(pid, untouched, process));
    EXPECT_EQ(untouched, token);
    EXPECT_FALSE(process);
}

TEST(Accounts, SidFromAccountName)
{
    std::wstring sid;
    // Without a place for the SID the call returns 87, even for an account that exists.
    EXPECT_EQ(getSidFromAccountName(L"root", nullptr), 87u);
    EXPECT_EQ(getSidFromAccountName(L"NT AUTHORITY\\SYSTEM", &sid), 0u);
    EXPECT_EQ(sid, L"S-1-5-18");
    EXPECT_EQ(getSidFromAccountName(L"nobody", &sid), 0u);
    EXPECT_EQ(sid, L"S-1-22-1-65534");
    // The machine's own domain name is accepted as a prefix. A foreign one gives the same error as
    // an unknown account, even though nobody exists here.
    EXPECT_EQ(getSidFromAccountName(VL::Platform::Accounts::domainName() + L"\\nobody", &sid), 0u);
    EXPECT_EQ(getSidFromAccountName(L"no-such-account-here", &sid), 0x80070534u);
    EXPECT_EQ(getSidFromAccountName(L"OTHERHOST\\nobody", &sid), 0x80070534u);
}

TEST(ImageTests, ManagedImageAndExtensions)
{
    VL::Test::TempDir dir;
    // The stream is a temporary, destroyed at the end of its statement, so the content is on file
    // before the descriptor is opened. The caller closes the descriptor.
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
    // Manifest names give 2 in any letter case and without a descriptor; other names without one
    // give -10. Otherwise the first bytes decide and not the extension: MZ, ZM, the full ELF mark
    // or #! give 1, and a cut-off mark such as "M" gives 0. The ELF literals are split because E
    // is a hex digit and would extend the \x7f escape.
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
    // The last extension counts, so a.exe.txt is not executable. A name with no extension is, as
    // usual for Linux programs, but a path ending in a backslash has no name at all.
    EXPECT_FALSE(hasExecutableExtension(L"C:\\a.exe.txt"));
    EXPECT_TRUE(hasExecutableExtension(L"C:\\usr\\bin\\true"));
    EXPECT_TRUE(hasExecutableExtension(L"C:\\lib\\libz.so"));
    EXPECT_TRUE(hasExecutableExtension(L"C:\\opt\\run.sh"));
    EXPECT_FALSE(hasExecutableExtension(L"C:\\home\\notes.md"));
    EXPECT_FALSE(hasExecutableExtension(L"C:\\dir\\"));
    EXPECT_FALSE(hasExecutableExtension(L"C:\\a.ex"));
    EXPECT_TRUE(startsWithDevicePrefix(L"\\Device\\HarddiskVolume1\\a"));
    EXPECT_TRUE(startsWithDevicePrefix(L"\\DEVICE\\x"));
    // Shorter than the prefix, so the comparison must not run past its end; the next path contains
    // the word but does not start with it.
    EXPECT_FALSE(startsWithDevicePrefix(L"\\devic"));
    EXPECT_FALSE(startsWithDevicePrefix(L"C:\\device"));
}
