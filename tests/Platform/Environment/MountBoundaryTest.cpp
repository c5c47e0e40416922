/*
 * Checks which folders a walk over the file system may go into, using a hand-written mount table,
 * a small imitation of the sysfs block folder and a map with one drive. Mounts are judged by file
 * system type and by the removable flag of their disk. Roots of other drives are a separate
 * question with its own method.
 */
#include "Platform/Environment/MountBoundary.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace VL::Platform;

// Local disk file systems are entered, removable, network, optical, memory and pseudo file
// systems are not; the drive map's other folders are drives of their own.
TEST(MountBoundary, WhichMountsAWalkEnters)
{
    VL::Test::TempDir sys;
    // The partition sdb1 has no flag of its own, the disk above it has. So /media/stick, mounted
    // from /dev/sdb1, is refused through sdb/removable, which holds 1, although a vfat disk that
    // stays in place could be entered.
    std::filesystem::create_directories(sys / "sdb" / "sdb1");
    std::ofstream(sys / "sdb" / "removable") << "1\n";
    std::filesystem::create_directories(sys / "vda");
    std::ofstream(sys / "vda" / "removable") << "0\n";
    const auto entries = MountTable::parse(
        "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
        "2 1 0:5 / /proc rw - proc proc rw\n"
        "3 1 0:6 / /sys rw - sysfs sysfs rw\n"
        "4 1 0:7 / /dev rw - devtmpfs devtmpfs rw\n"
        "5 1 0:8 / /run rw - tmpfs tmpfs rw\n"
        "6 1 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"
        "7 1 0:9 / /mnt/share rw - cifs //srv/share rw\n"
        "8 1 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
        "9 1 7:1 / /snap/core/17 ro - squashfs /dev/loop1 ro\n"
        "10 1 254:1 / /data rw - xfs /dev/vda2 rw\n"
        "11 1 0:10 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
        "12 1 0:11 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
        "13 10 0:12 / /data/home/u/.gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n");
    // Drive E lies on /data, which is also a mount that may be entered. mayEnterMount answers true
    // for it regardless of the drive, so a walk has to ask isOtherDriveRoot as well.
    const MountBoundary boundary(MountTable(entries, sys.path()),
                                 DriveMap({Drive{L'E', "/data", DriveType::Fixed, L"\\Device\\VlDriveE"}}));
    const std::pair<const char*, bool> cases[] = {
        {"/proc", false},        {"/sys", false},          {"/dev", false},        {"/run", false},
        {"/media/stick", false}, {"/mnt/share", false},    {"/media/cd", false},   {"/snap/core/17", true},
        {"/data", true},         {"/sys/fs/cgroup", false}, {"/var/lib/docker/overlay2/x/merged", false},
        {"/data/home/u/.gvfs", false},
        // A subvolume without its own entry is judged by the mount it lies on.
        {"/data/subvolume", true},
    };
    for (const auto& [folder, enter] : cases) EXPECT_EQ(enter, boundary.mayEnterMount(folder)) << folder;
    // A trailing slash makes no difference, and a folder that merely leads to a mount is not one.
    EXPECT_TRUE(boundary.isMountPoint("/snap/core/17/"));
    EXPECT_FALSE(boundary.isMountPoint("/snap/core"));
    EXPECT_TRUE(boundary.isOtherDriveRoot("/data", "/"));
    // The second argument is the folder to compare from: /data is another drive seen from /, but
    // not seen from itself, with or without the slash.
    EXPECT_FALSE(boundary.isOtherDriveRoot("/data", "/data/"));
    EXPECT_FALSE(boundary.isOtherDriveRoot("/data/x", "/"));
}

}  // namespace
