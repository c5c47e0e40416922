#include "ScanWorld.h"

#include "support/Eventually.h"

#include <sys/stat.h>

#include <thread>

namespace {

using namespace VL::Test;
namespace En = VL::Enums;

class InventoryWalkTest : public ScanWorld {};

// Every kind of entry a tree holds: only executable images are recorded, links and special
// files are never opened, trash folders are never entered, a file being written is left out.
TEST_F(InventoryWalkTest, RecordsExecutableImagesOnly)
{
    const std::string pe = peBytes();
    const std::string zm = "ZM\x01\x02 old linker";
    const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0');
    const std::string script = "#!/bin/sh\necho hello\n";
    write(tree / "mz.exe", pe);
    write(tree / "sub" / "mz.exe", pe);  // the same contents twice
    write(tree / "zm.bin", zm);
    write(tree / "tool", elf);
    write(tree / "run.sh", script);
    write(tree / "notes.txt", "MX plain text");
    write(tree / "m", "M");
    write(tree / "empty", "");
    std::filesystem::create_symlink(tree / "mz.exe", tree / "link.exe");
    std::filesystem::create_symlink(tree / "loop-b", tree / "loop-a");
    std::filesystem::create_symlink(tree / "loop-a", tree / "loop-b");
    std::filesystem::create_directory_symlink(tree / "sub", tree / "dirlink");
    ASSERT_EQ(0, ::mkfifo((tree / "fifo").c_str(), 0600));
    write(tree / ".Trash-0" / "trashed.exe", peBytes(L"trashed"));
    write(tree / ".Trash" / "0" / "files" / "old.exe", peBytes(L"old"));
    write(tree / "home" / ".local" / "share" / "Trash" / "files" / "bin.exe", peBytes(L"binned"));
    write(tree / "held.exe", peBytes(L"held"));
    HoldingProcess writer(tree / "held.exe", O_WRONLY);
    ASSERT_TRUE(writer.holding());

    LogLines log;
    VL::Scan::InventoryScan scan;
    ASSERT_TRUE(runScan(windows(tree), &scan));
    EXPECT_EQ(5, scan.fileCount());
    EXPECT_GT(scan.endTime(), 0);
    EXPECT_FALSE(scan.isRunning());

    const std::map<std::wstring, std::wstring> expected{
        {windows(tree / "mz.exe"), sha1(pe)},      {windows(tree / "sub" / "mz.exe"), sha1(pe)},
        {windows(tree / "zm.bin"), sha1(zm)},      {windows(tree / "tool"), sha1(elf)},
        {windows(tree / "run.sh"), sha1(script)},
    };
    EXPECT_EQ(expected, locations());
    EXPECT_TRUE(log.has(L"- The file (" + windows(tree / "held.exe") + L") is not readable", L"WARN"));

    const auto inv = inventory();
    ASSERT_EQ(4u, inv.size());
    for (const auto& [hash, row] : inv) {
        EXPECT_EQ(En::FileType::Executable, row.FileType);
        EXPECT_EQ(En::SignatureStatus::None, row.SignatureStatus);
    }
    EXPECT_EQ(static_cast<std::int64_t>(pe.size()), inv.at(sha1(pe)).FileSize);
    EXPECT_EQ(static_cast<std::int64_t>(elf.size()), inv.at(sha1(elf)).FileSize);
    EXPECT_EQ(0, chainCount());

    const auto fa = attributes();
    ASSERT_EQ(4u, fa.size());
    EXPECT_EQ((E::FileAttributesEntity{sha1(pe), L"orig.exe", L"2.3.4.5", L"Tool", L"6.7.0.0", L"mz.exe", L"Corvane",
                                       L"(c) Corvane", L"English (1033)", L""}),
              fa.at(sha1(pe)));
    // ELF images and scripts have no version resource: only the name is known.
    EXPECT_EQ((E::FileAttributesEntity{sha1(elf), L"", L"", L"", L"", L"tool", L"", L"", L"", L""}), fa.at(sha1(elf)));
    EXPECT_EQ(L"run.sh", fa.at(sha1(script)).ProductName);

    struct stat info {};
    ASSERT_EQ(0, ::stat((tree / "tool").c_str(), &info));
    for (const auto& row : rows<E::LocationsEntity>()) {
        if (row.Location != windows(tree / "tool")) continue;
        EXPECT_EQ(info.st_mtim.tv_sec, row.LastModified);
        EXPECT_GT(row.Created, 0);
        EXPECT_EQ(::geteuid() == 0 ? L"SYSTEM" : L"", ::geteuid() == 0 ? row.Owner : L"");
    }
}

// The roots of a scan path: sorted, each walked (twice when listed twice), missing roots and
// files count as done, Linux paths are written in their Windows form.
TEST_F(InventoryWalkTest, ScanPathRoots)
{
    const std::string a = "#!/bin/a\n", b = "#!/bin/b\n";
    write(tree / "a" / "x.sh", a);
    write(tree / "b" / "y.sh", b);
    const std::wstring ra = windows(tree / "a"), rb = windows(tree / "b");
    struct Case {
        std::wstring scanPath;
        std::int32_t files;
        std::size_t locations;
    };
    const Case cases[] = {
        {rb + L";" + ra, 2, 2},
        {ra + L" ; ;" + ra, 2, 2},  // blanks trimmed, the empty root skipped, the same root twice
        {windows(tree / "missing") + L";" + windows(tree / "a" / "x.sh"), 0, 0},
        {(tree / "b").wstring(), 1, 1},
    };
    for (const auto& c : cases) {
        VL::Scan::InventoryScan scan;
        LogLines log;
        EXPECT_TRUE(runScan(c.scanPath, &scan));
        EXPECT_EQ(c.files, scan.fileCount());
        EXPECT_EQ(c.locations, rows<E::LocationsEntity>().size());
        EXPECT_TRUE(log.has(L"Scanning paths: " + c.scanPath, L"INFO"));
    }
    // The last run walked a Linux path and wrote the Windows form.
    EXPECT_EQ(windows(tree / "b" / "y.sh"), rows<E::LocationsEntity>().at(0).Location);

    // The sorted order: b's root listed first is walked second.
    LogLines log;
    runScan(rb + L";" + ra);
    const auto lines = log.find(L"- Inventory scan start path: ");
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::wstring::npos, lines[0].find(ra));
    EXPECT_NE(std::wstring::npos, lines[1].find(rb));
}

// Progress is logged once per hundred recorded files.
TEST_F(InventoryWalkTest, ProgressLines)
{
    for (int i = 0; i < 99; ++i) write(tree / ("s" + std::to_string(i) + ".sh"), "#!/bin/sh\n#" + std::to_string(i));
    for (const auto& [files, lines] : {std::make_pair(99, 0u), std::make_pair(100, 1u)}) {
        if (files == 100) write(tree / "last.sh", "#!/bin/last\n");
        LogLines log;
        VL::Scan::InventoryScan scan;
        ASSERT_TRUE(runScan(windows(tree), &scan));
        EXPECT_EQ(files, scan.fileCount());
        EXPECT_EQ(lines, log.find(L"- Inventory has scanned '100' applications.", L"INFO").size());
        EXPECT_EQ(static_cast<std::size_t>(files), rows<E::LocationsEntity>().size());
    }
}

// Each root's walk is announced and summed up with its folders, regular files and recorded
// applications, counted over the whole run.
TEST_F(InventoryWalkTest, WalkLinesNameTheRootAndWhatItVisited)
{
    const auto ra = tree / "ra";
    const auto rb = tree / "rb";
    write(ra / "a.sh", "#!/bin/a\n");
    write(ra / "notes.txt", "plain");
    write(ra / "sub" / "b.sh", "#!/bin/b\n");
    write(ra / "sub" / "deeper" / "c.txt", "plain");
    std::filesystem::create_symlink(ra / "a.sh", ra / "link.sh");
    write(rb / "d.sh", "#!/bin/d\n");
    LogLines log;
    ASSERT_TRUE(runScan(windows(ra) + L";" + windows(rb)));
    const std::wstring a = ra.wstring(), b = rb.wstring();
    EXPECT_TRUE(log.has(L"- Inventory walks '" + a + L"' (in '" + a + L"'): 0 folders and 0 files visited, "
                        L"0 applications recorded.", L"INFO"));
    EXPECT_TRUE(log.has(L"- Inventory has walked '" + a + L"': 3 folders and 4 files visited, 2 applications "
                        L"recorded.", L"INFO"));
    EXPECT_TRUE(log.has(L"- Inventory walks '" + b + L"' (in '" + b + L"'): 3 folders and 4 files visited, "
                        L"2 applications recorded.", L"INFO"));
    EXPECT_TRUE(log.has(L"- Inventory has walked '" + b + L"': 4 folders and 5 files visited, 3 applications "
                        L"recorded.", L"INFO"));
}

// Every directory entry, recorded or skipped, file, folder or link, is followed by one pause.
TEST_F(InventoryWalkTest, EveryEntryGetsOnePause)
{
    write(tree / "a.sh", "#!/bin/a\n");
    write(tree / "notes.txt", "plain text");
    std::filesystem::create_symlink(tree / "a.sh", tree / "link.sh");
    write(tree / "sub" / "b.sh", "#!/bin/b\n");
    write(tree / "sub" / "c.bin", "\x01\x02");
    VL::Scan::InventoryScan scan;
    scan.setScanPath(windows(tree));
    scan.setEntryPause(std::chrono::microseconds(50));
    ASSERT_TRUE(scan.scan());
    EXPECT_EQ(2, scan.fileCount());
    EXPECT_EQ(6u, scan.pauseCount());
    EXPECT_GE(scan.pauseTotal(), 6 * std::chrono::microseconds(5));
}

// An aborted walk commits nothing: the previous run's rows stay.
TEST_F(InventoryWalkTest, AbortedWalkKeepsPreviousRows)
{
    write(tree / "first.sh", "#!/bin/first\n");
    ASSERT_TRUE(runScan(windows(tree)));
    const auto before = locations();
    ASSERT_EQ(1u, before.size());

    for (int i = 0; i < 40; ++i) write(tree / ("more" + std::to_string(i) + ".sh"), "#!/bin/sh\n#" + std::to_string(i));
    VL::Scan::InventoryScan scan;
    scan.setScanPath(windows(tree));
    scan.setEntryPause(std::chrono::milliseconds(20));
    bool result = true;
    std::thread walker([&] { result = scan.scan(); });
    EXPECT_TRUE(eventually([&] { return scan.fileCount() >= 2; }));
    scan.abort();
    walker.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(0, scan.endTime());
    EXPECT_FALSE(scan.isRunning());
    EXPECT_EQ(before, locations());
}

// Without a default store the run ends at once, with the store layer's reason in the log.
TEST_F(InventoryWalkTest, NoDefaultStore)
{
    store.reset();
    LogLines log;
    VL::Scan::InventoryScan scan;
    EXPECT_FALSE(runScan(windows(tree), &scan));
    EXPECT_EQ(0, scan.endTime());
    EXPECT_TRUE(log.has(L"- Inventory scan exception occured: The default store for readers and writers must be set "
                        L"with setDefaultStore()!",
                        L"ERROR"));
}

}  // namespace
