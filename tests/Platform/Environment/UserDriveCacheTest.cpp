/*
 * Checks when the cached list of a user's drives is built again and what a drive looks like
 * afterwards. Each call passes the user, a callback that runs the build, and the current
 * generation of the drive map, so counting callback runs shows whether the cache answered. One
 * test feeds a mount table from a file, the other makes real mounts in a namespace of its own.
 */
#include "Platform/Environment/UserDriveCache.h"

#include "Platform/Drives/DriveMapCache.h"
#include "Platform/Registry/Registry.h"
#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Reg = VL::Platform::Registry;
using VL::Platform::DriveInfo;
using VL::Platform::DriveKind;
using VL::Platform::UserDriveCache;

namespace {

const std::wstring kDrives = VL::Platform::DriveMap::kRegistryKey;

class UserDriveCacheTest : public ::testing::Test {
protected:
    // The drives the current user sees, counting the builds.
    std::vector<DriveInfo> drives()
    {
        // The list is copied out, so a result held by a test does not change when a later call
        // builds a new one.
        return *UserDriveCache::list(
            ::getuid(),
            [this](const std::function<void()>& fn) {
                // The callback has to run fn itself, since fn does the building; the count goes up
                // just when the cache asks for a build.
                ++builds;
                fn();
            },
            VL::Platform::DriveMapCache::generation());
    }
    // The pointer leads into the list passed in and is null when the letter is absent. With a
    // temporary list it may be used only within the same expression, which is why mapped is kept
    // in a variable.
    const DriveInfo* drive(const std::vector<DriveInfo>& list, const std::wstring& letter)
    {
        for (const auto& d : list) {
            if (d.letter == letter) return &d;
        }
        return nullptr;
    }
    // ASSERT_TRUE returns from the function around it, so this helper must be void, and a failed
    // write ends the helper but not the test that called it.
    void addDrive(wchar_t letter, const std::filesystem::path& folder, const wchar_t* type)
    {
        const std::wstring key = kDrives + L"\\" + std::wstring(1, letter);
        ASSERT_TRUE(Reg::writeValue(key, L"Folder", Reg::Value::string(std::wstring(folder.wstring()))));
        ASSERT_TRUE(Reg::writeValue(key, L"Type", Reg::Value::string(type)));
    }

    VL::Test::PrivateRoot root;
    // Starts at zero for each test, as gtest makes a new fixture object every time.
    int builds = 0;
};

TEST_F(UserDriveCacheTest, ANewDriveMapEntryOrAChangedFixtureMountTableIsSeenByTheNextList)
{
    const auto folder = root.path() / "share";
    std::filesystem::create_directories(folder);
    const auto mountInfo = root.path() / "mountinfo";
    VL::Test::writeFile(mountInfo, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    VL::Test::ScopedEnv fixture("VL_MOUNTINFO_FILE", mountInfo.c_str());

    EXPECT_EQ(1u, drives().size());
    addDrive(L'N', folder, L"remote");
    const auto mapped = drives();
    ASSERT_TRUE(drive(mapped, L"N:"));
    EXPECT_EQ(static_cast<std::uint32_t>(DriveKind::Remote), drive(mapped, L"N:")->driveType);
    // The table has no line for the folder yet, so the drive is remote by its registered type
    // alone and has no share to name.
    EXPECT_EQ(L"", drive(mapped, L"N:")->universalName);

    // The share is mounted: the drive gets its universal name.
    VL::Test::writeFile(mountInfo, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 0:35 / " + folder.string() +
                                       " rw - cifs //filer/apps rw\n");
    // The name comes from the source of the cifs mount on the folder, with its slashes turned
    // round: //filer/apps becomes \\filer\apps.
    EXPECT_EQ(L"\\\\filer\\apps", drive(drives(), L"N:")->universalName);

    // Unchanged inputs are not built again once the fixture's stamp has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    drives();
    // Read after one more call, because that call may still build; only the two that follow must
    // be answered from the cache.
    const int before = builds;
    drives();
    drives();
    EXPECT_EQ(before, builds);
}

TEST_F(UserDriveCacheTest, ATmpfsMountedOnADriveFolderMakesItARamDiskUntilUnmounted)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    // This process's own mount namespace, before anything watches the table.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    }
    const auto folder = root.path() / "disk";
    std::filesystem::create_directories(folder);
    addDrive(L'E', folder, L"fixed");
    EXPECT_EQ(static_cast<std::uint32_t>(DriveKind::Fixed), drive(drives(), L"E:")->driveType);
    const int before = builds;
    drives();
    EXPECT_EQ(before, builds);  // nothing changed

    // The root mount was made private above, so this mount stays within the process's namespace.
    // The registry still says fixed, but a tmpfs on the folder outweighs it, and the very next
    // list shows it without a wait.
    ASSERT_EQ(0, ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k")) << std::strerror(errno);
    EXPECT_EQ(static_cast<std::uint32_t>(DriveKind::RamDisk), drive(drives(), L"E:")->driveType);
    ASSERT_EQ(0, ::umount(folder.c_str()));
    // With the tmpfs gone the registered type counts again, so the mount's effect was not stored
    // with the drive.
    EXPECT_EQ(static_cast<std::uint32_t>(DriveKind::Fixed), drive(drives(), L"E:")->driveType);
}

}  // namespace
