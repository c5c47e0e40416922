/*
 * Checks where an inventory walk stops: at entries whose mode denies access, at mounts without a
 * local disk file system, at folders that belong to another drive, and at drives that are not
 * fixed. The tests build small trees, run a scan and mostly compare the complete map of written
 * locations, so one entry too many fails as surely as one too few. Mount table, block devices and
 * package folders are redirected through environment variables set before the scan. Capabilities
 * and mount namespaces belong to a thread in Linux, so the scans that change them run on a thread
 * of their own, joined before the results are compared.
 */
#include "ScanWorld.h"

#include "Platform/Environment/MountBoundary.h"
#include "Platform/Registry/Registry.h"
#include "Siftwell/Scan/LogicalDrives.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

using namespace VL::Test;
namespace Reg = VL::Platform::Registry;

class InventoryBoundaryTest : public ScanWorld {};

// Drops the rights to read and search past file modes from the calling thread only.
bool dropDacCapabilities()
{
    // Pid 0 means the calling thread. Version 3 of the interface spreads the capability bits over
    // two structures, so the array needs both elements or the kernel would write past its end.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Each structure holds 32 capabilities. CAP_DAC_OVERRIDE is 1 and CAP_DAC_READ_SEARCH is
        // 2, so both lie in element 0, with the masks 2 and 4.
        const std::uint32_t bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Files and folders the scanner may not read are passed over without a line; a root it may
// not list ends the run without a commit.
TEST_F(InventoryBoundaryTest, DeniedEntries)
{
    write(tree / "open.sh", "#!/bin/open\n");
    write(tree / "secret.exe", peBytes(L"secret"));
    write(tree / "closed" / "inner.exe", peBytes(L"inner"));
    std::filesystem::permissions(tree / "secret.exe", std::filesystem::perms::none);
    std::filesystem::permissions(tree / "closed", std::filesystem::perms::none);

    // The scan gets a thread of its own because dropped capabilities cannot be taken back: the
    // test's thread keeps its rights for the second run and for restoring the modes.
    auto deniedRun = [&](const std::wstring& scanPath) {
        bool result = true;
        bool dropped = false;
        std::thread scanner([&] {
            // File modes already bind an ordinary user, so only root has to give something up
            // first.
            dropped = ::geteuid() != 0 || dropDacCapabilities();
            if (dropped) result = runScan(scanPath);
        });
        scanner.join();
        EXPECT_TRUE(dropped) << "cannot drop CAP_DAC_OVERRIDE: " << std::strerror(errno);
        return result;
    };

    LogLines log;
    EXPECT_TRUE(deniedRun(windows(tree)));
    // secret.exe cannot be opened and closed cannot be listed, so open.sh is the only row, and the
    // run still counts as completed.
    EXPECT_EQ((std::map<std::wstring, std::wstring>{{windows(tree / "open.sh"), sha1("#!/bin/open\n")}}), locations());
    EXPECT_FALSE(log.has(L"- File system error."));
    EXPECT_FALSE(log.has(L"is not readable to collect file information"));

    // The same folder that was passed over as an entry is now the root itself, and here the
    // refusal fails the run.
    EXPECT_FALSE(deniedRun(windows(tree / "closed")));
    EXPECT_TRUE(log.has(L"- Inventory scan exception occured: ", L"ERROR"));
    EXPECT_EQ(1u, locations().size());  // the previous run's rows

    // With no permissions left, an ordinary user could neither list nor empty the folder
    // afterwards.
    std::filesystem::permissions(tree / "closed", std::filesystem::perms::owner_all);
}

// Mounts below a root are entered only when they hold a local disk file system; another
// drive's folder is that drive's to walk.
TEST_F(InventoryBoundaryTest, MountsAndOtherDrives)
{
    const auto sys = dir / "sys-block";
    // sdz1 gets no removable file of its own; the flag stands with its disk sdz, so the partition
    // has to be traced back to it.
    write(sys / "sdz" / "removable", "1\n");
    std::filesystem::create_directories(sys / "sdz" / "sdz1");
    write(sys / "vdz" / "removable", "0\n");
    write(sys / "loop3" / "removable", "0\n");
    const std::string t = tree.string();
    std::ostringstream info;
    // disk and usb are both ext4 and differ only in the removable flag of their device. The
    // squashfs on loop3 counts as a local disk, while the network, virtual, memory, optical and
    // overlay mounts do not.
    info << "100 27 254:16 / " << t << "/disk rw - ext4 /dev/vdz rw\n"
         << "101 27 8:1 / " << t << "/usb rw - ext4 /dev/sdz1 rw\n"
         << "102 27 0:50 / " << t << "/net rw - nfs4 server:/export rw\n"
         << "103 27 0:51 / " << t << "/proc rw - proc proc rw\n"
         << "104 27 0:52 / " << t << "/ram rw - tmpfs tmpfs rw\n"
         << "105 27 11:0 / " << t << "/cd ro - iso9660 /dev/sr0 ro\n"
         << "106 27 7:3 / " << t << "/snap/core/1 ro - squashfs /dev/loop3 ro\n"
         << "107 27 0:53 / " << t << "/overlay rw - overlay overlay rw\n";
    write(dir / "mountinfo", info.str());
    ScopedEnv mountInfo("VL_MOUNTINFO_FILE", (dir / "mountinfo").c_str());
    ScopedEnv sysBlock("VL_SYS_BLOCK_DIR", sys.c_str());
    // Nothing is really mounted: these are nine plain folders that the walk could read, so only
    // the table above, and for edrive the registry, can keep it out.
    for (const char* folder : {"disk", "usb", "net", "proc", "ram", "cd", "snap/core/1", "overlay", "edrive"})
        write(tree / folder / "x.sh", std::string("#!/bin/") + folder + "\n");
    const std::wstring key = std::wstring(VL::Platform::DriveMap::kRegistryKey) + L"\\E";
    ASSERT_TRUE(Reg::writeValue(key, L"Folder", Reg::Value::string((tree / "edrive").wstring())));

    ASSERT_TRUE(runScan(windows(tree)));
    const std::map<std::wstring, std::wstring> entered{
        {windows(tree / "disk" / "x.sh"), sha1("#!/bin/disk\n")},
        {windows(tree / "snap" / "core" / "1" / "x.sh"), sha1("#!/bin/snap/core/1\n")},
    };
    EXPECT_EQ(entered, locations());

    // The drive's own walk writes its locations under its letter.
    ASSERT_TRUE(runScan(L"E:\\"));
    // The two rows of the first run are gone: a committed run replaces the earlier locations.
    EXPECT_EQ((std::map<std::wstring, std::wstring>{{L"E:\\x.sh", sha1("#!/bin/edrive\n")}}), locations());
}

// The drives of a scan of all partitions: C: and the configured ones with their types; only
// fixed ones are walked, after the store apps. An abort set during the store-app pass stops
// the first drive at once.
TEST_F(InventoryBoundaryTest, AllPartitions)
{
    const std::wstring base = VL::Platform::DriveMap::kRegistryKey;
    // The letters are out of order and the types differ in case on purpose: the list must come
    // back sorted by letter, with both spellings understood. C: is expected although it is not
    // configured here.
    const std::pair<const wchar_t*, const wchar_t*> configured[] = {{L"G", L"remote"}, {L"E", L"fixed"}, {L"F", L"Removable"}};
    for (const auto& [letter, type] : configured) {
        ASSERT_TRUE(Reg::writeValue(base + L"\\" + letter, L"Folder", Reg::Value::string((tree / "drive").wstring())));
        ASSERT_TRUE(Reg::writeValue(base + L"\\" + letter, L"Type", Reg::Value::string(type)));
    }
    std::vector<std::pair<std::wstring, std::uint32_t>> drives;
    for (const auto& d : VL::Scan::listLogicalDrives()) drives.emplace_back(d.root, d.type);
    const std::vector<std::pair<std::wstring, std::uint32_t>> expected{
        {L"C:\\", VL::Scan::DriveInfo::Fixed}, {L"E:\\", VL::Scan::DriveInfo::Fixed},
        {L"F:\\", VL::Scan::DriveInfo::Removable}, {L"G:\\", VL::Scan::DriveInfo::Remote}};
    EXPECT_EQ(expected, drives);

    const auto snap = dir / "snap";
    write(snap / "hello/1/meta/snap.yaml", "name: hello\nversion: 1\n");
    std::filesystem::create_symlink("1", snap / "hello/current");
    ScopedEnv snapEnv("VL_SNAP_DIR", snap.c_str());
    // A folder that does not exist keeps Flatpak packages of the host out of the count.
    ScopedEnv flatpakEnv("VL_FLATPAK_DIRS", (dir / "no-flatpak").c_str());
    LogLines log;
    VL::Scan::InventoryScan scan;
    // The abort is raised before the call and must not be cleared by it. The store-app pass still
    // records hello, hence a count of 1, then C: is announced and stops, so the fixed drive E:
    // never gets its line.
    scan.abort();
    VL::Store::ScanStoreWriter writer(*store);
    EXPECT_FALSE(scan.scanAllPartitions(writer));
    EXPECT_EQ(1, scan.fileCount());
    EXPECT_EQ(1u, log.find(L"- Inventory scans partition: ").size());
    EXPECT_TRUE(log.has(L"- Inventory scans partition: C:\\"));

    EXPECT_TRUE(VL::Scan::isPortableExecutable(windows(snap / "hello/1/meta/snap.yaml")) == false);
    // The two bytes ZM are enough to be taken for an executable, and a file that does not exist
    // gives false instead of an exception.
    write(tree / "tool.bin", "ZM");
    EXPECT_TRUE(VL::Scan::isPortableExecutable(windows(tree / "tool.bin")));
    EXPECT_FALSE(VL::Scan::isPortableExecutable(windows(tree / "missing")));
}

// A real mount in a mount namespace of the scanning thread's own: a tmpfs is not entered, a
// bind mount of the tree's own file system is.
TEST_F(InventoryBoundaryTest, NestedMountInOwnNamespace)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const auto table = VL::Platform::MountTable::load(VL::Platform::MountSources{});
    const auto* home = table.mountOf(tree);
    ASSERT_NE(nullptr, home);
    // The expected result depends on where the tree lies: on a fixed ext4 disk the bind mount is
    // entered, on a tmpfs it is not, because the bind carries the file system of its source.
    const bool bindEntered =
        VL::Platform::MountBoundary::isDiskFileSystem(home->fsType) && table.kindOf(*home) == VL::Platform::DriveKind::Fixed;
    write(tree / "top.sh", "#!/bin/top\n");
    write(tree / "source" / "bound.sh", "#!/bin/bound\n");
    std::filesystem::create_directories(tree / "ram");
    std::filesystem::create_directories(tree / "bound");
    // thread-self is resolved by the thread that opens it, so the scanner sees the mounts of its
    // own namespace; /proc/self would show those of the main thread.
    ScopedEnv mountInfo("VL_MOUNTINFO_FILE", "/proc/thread-self/mountinfo");

    std::string refused;
    bool result = false;
    std::thread scanner([&] {
        if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
            // The reason is carried out as text, because a skip inside the lambda would leave only
            // the lambda and not the test.
            refused = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        // Making every mount private comes first: on a shared mount the two that follow would
        // spread to the host's namespace.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (tree / "ram").c_str(), "tmpfs", 0, "size=1m") != 0 ||
            ::mount((tree / "source").c_str(), (tree / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            refused = std::string("mount: ") + std::strerror(errno);
            return;
        }
        // Written after the mount, so the file lands in the tmpfs and not in the folder beneath
        // it; the last check relies on this.
        write(tree / "ram" / "inram.sh", "#!/bin/ram\n");
        result = runScan(windows(tree));
    });
    scanner.join();
    if (!refused.empty()) GTEST_SKIP() << "no mount namespace of our own (" << refused << ")";
    ASSERT_TRUE(result);
    std::map<std::wstring, std::wstring> expected{
        {windows(tree / "top.sh"), sha1("#!/bin/top\n")},
        {windows(tree / "source" / "bound.sh"), sha1("#!/bin/bound\n")},
    };
    if (bindEntered) expected[windows(tree / "bound" / "bound.sh")] = sha1("#!/bin/bound\n");
    EXPECT_EQ(expected, locations());
    // The namespace ended with its thread: nothing is left mounted here.
    EXPECT_FALSE(std::filesystem::exists(tree / "ram" / "inram.sh"));
}

}  // namespace
