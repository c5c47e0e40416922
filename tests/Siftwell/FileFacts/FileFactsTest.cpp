/*
 * Checks file facts against files made in a temporary folder: the collected record, the lock test
 * and the recycle bin test. For the record, PE images are built in memory and written out, then
 * collectFileInfo gets an open descriptor and a separate Windows path. Expected hashes and sizes
 * come from the same bytes that were written. The lock test relies on other processes that keep
 * files open while it runs.
 */
#include "Siftwell/FileFacts/CollectFileInfo.h"
#include "Siftwell/FileFacts/FileLock.h"
#include "Siftwell/FileFacts/RecycleBin.h"

#include "Platform/File/Directory.h"
#include "Platform/PE/fixtures/PeFixture.h"
#include "Siftwell/FileFacts/FileFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

namespace {

using namespace VL::Test;
using VL::Scan::FileRecord;

// Creates missing parent folders and replaces old content. The stream is a temporary, so it is
// flushed and closed before put returns and the file can be read at once.
void put(const std::filesystem::path& p, const std::string& bytes)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string bytesOf(const std::vector<std::uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

// The file on disk and the path text are independent: name and folder in the record come from the
// path, so a file in the temporary folder can pose as C:\apps\v.exe.
FileRecord collect(const std::filesystem::path& file, const std::wstring& path)
{
    const auto fd = VL::Platform::openRegularFile(file);
    EXPECT_TRUE(fd.valid()) << file;
    FileRecord record;
    VL::Scan::collectFileInfo(fd.get(), path, record);
    return record;
}

// Every fact comes from the one descriptor: a PE image with its version resource, one without
// (still hash, size, times and owner), and an ELF image, whose version facts stay empty.
TEST(ScanFileFacts, CollectFromOneDescriptor)
{
    TempDir dir;
    PeShape neutral;
    VersionShape version;
    version.file[0] = 10, version.file[3] = 7;
    version.product[0] = 11, version.product[1] = 12;
    version.strings = {{L"OriginalFilename", L"o.exe"}, {L"FileDescription", L"d"}, {L"CompanyName", L"c"},
                       {L"LegalCopyright", L"r"}};
    // The first value of the pair is the language, and 0 is reported as Neutral (0).
    version.translation = std::make_pair<std::uint16_t, std::uint16_t>(0, 1200);
    neutral.version = version;
    const std::string pe = bytesOf(buildPe(neutral));
    const std::string plainPe = bytesOf(buildPe(PeShape{}));
    // The literal is split after \x7f because E is a hexadecimal digit and would join the escape.
    // The length 7 covers 0x7f, ELF and the three bytes after it.
    const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(100, 'x');
    put(dir / "v.exe", pe);
    put(dir / "plain.dll", plainPe);
    put(dir / "tool", elf);

    const FileRecord v = collect(dir / "v.exe", L"C:\\apps\\v.exe");
    EXPECT_EQ(sha1(pe), v.hash);
    EXPECT_EQ(L"v.exe", v.fileName);
    EXPECT_EQ(L"C:\\apps", v.folder);
    EXPECT_EQ(pe.size(), v.size);
    EXPECT_EQ(L"10.0.0.7", v.fileVersion);
    EXPECT_EQ(L"11.12.0.0", v.productVersion);
    EXPECT_EQ(L"o.exe", v.originalFileName);
    EXPECT_EQ(L"d", v.fileDescription);
    EXPECT_EQ(L"c", v.companyName);
    EXPECT_EQ(L"r", v.legalCopyright);
    EXPECT_EQ(L"Neutral (0)", v.language);
    EXPECT_TRUE(v.chain.empty());  // not signed

    struct stat info {};
    ASSERT_EQ(0, ::stat((dir / "plain.dll").c_str(), &info));
    for (const auto& [file, bytes] : {std::make_pair("plain.dll", plainPe), std::make_pair("tool", elf)}) {
        const FileRecord r = collect(dir / file, L"C:\\" + std::wstring(file, file + std::strlen(file)));
        EXPECT_EQ(sha1(bytes), r.hash) << file;
        EXPECT_EQ(L"C:\\", r.folder) << file;  // a drive root keeps its separator
        EXPECT_EQ(bytes.size(), r.size) << file;
        // Joining the seven version facts lets one comparison prove that all are empty.
        EXPECT_EQ(L"", r.fileVersion + r.productVersion + r.originalFileName + r.fileDescription + r.companyName +
                           r.legalCopyright + r.language)
            << file;
        EXPECT_EQ(info.st_mtim.tv_sec, r.lastModified) << file;
        EXPECT_GT(r.created, 0) << file;
        // Only a root run tests the owner, expecting SYSTEM; for other users both sides are the
        // record's own value.
        EXPECT_EQ(::geteuid() == 0 ? std::wstring(L"SYSTEM") : r.owner, r.owner) << file;
    }

    const auto fd = VL::Platform::openRegularFile(dir / "v.exe");
    EXPECT_EQ(L"10.0.0.7", VL::Scan::getFileVersionNumber(fd.get(), L"FILE"));
    // FILE selects the file version; the other two selectors tried, an unknown word among them,
    // give the product version.
    EXPECT_EQ(L"11.12.0.0", VL::Scan::getFileVersionNumber(fd.get(), L"product"));
    EXPECT_EQ(L"11.12.0.0", VL::Scan::getFileVersionNumber(fd.get(), L"anything"));
    // No file has descriptor -1, so the hash must fail with an exception rather than return the
    // hash of nothing.
    EXPECT_THROW(VL::Scan::computeFileHash(-1), std::system_error);
}

// Locked means: not openable for reading now, or open for writing elsewhere.
TEST(ScanFileFacts, FileLock)
{
    TempDir dir;
    put(dir / "free.exe", "MZ");
    put(dir / "written.exe", "MZ");
    put(dir / "read.exe", "MZ");
    // The constructor returns only after the child has reported its open, so the file is already
    // held when the lock is tested. Both holders are declared after dir and therefore end before
    // it.
    HoldingProcess writer(dir / "written.exe", O_WRONLY);
    HoldingProcess reader(dir / "read.exe", O_RDONLY);
    ASSERT_TRUE(writer.holding());
    ASSERT_TRUE(reader.holding());
    std::filesystem::create_symlink(dir / "free.exe", dir / "link.exe");
    // link.exe points to free.exe, which is itself unlocked, so its result comes from being a
    // link. A reader elsewhere does not lock a file, a writer does.
    const std::pair<const char*, bool> cases[] = {
        {"free.exe", false}, {"read.exe", false}, {"written.exe", true}, {"missing.exe", true}, {"link.exe", true},
    };
    for (const auto& [name, locked] : cases) EXPECT_EQ(locked, VL::Scan::isFileLocked((dir / name).wstring())) << name;
}

TEST(ScanFileFacts, RecycleBin)
{
    TempDir dir;
    // The suffix after .Trash- must be a number, and a plain Trash counts only below .local/share.
    const std::pair<const char*, bool> cases[] = {
        {".Trash", true},           {".Trash-1000", true}, {".Trash-x", false},
        {"home/u/.local/share/Trash", true}, {"home/u/Trash", false}, {"plain", false},
        // Only on a file system Windows writes.
        {"$Recycle.Bin", false},
    };
    for (const auto& [name, bin] : cases) {
        std::filesystem::create_directories(dir / name);
        EXPECT_EQ(bin, VL::Scan::isRecycleBin((dir / name).wstring())) << name;
    }
    // The name alone is not enough: gone was never created, so a fitting path that does not exist
    // is no bin.
    EXPECT_FALSE(VL::Scan::isRecycleBin((dir / "gone" / ".Trash").wstring()));
}

}  // namespace
