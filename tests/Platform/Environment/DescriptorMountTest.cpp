// The mount of an open file, told from procfs alone, and how the service may read files there.
#include "Platform/Environment/DescriptorMount.h"
#include "Platform/File/UniqueFd.h"
#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Where an image lies is read from the descriptor's mount without asking its file system; a
// user's FUSE daemon is told apart from root's.
TEST(DescriptorMount, TellsTheMountOfADescriptorAndWhoServesIt)
{
    VL::Test::TempDir dir;
    const auto file = dir / "file";
    VL::Test::writeFile(file, "x");
    const VL::Platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    const auto mount = VL::Platform::mountOfDescriptor(fd.get());
    ASSERT_TRUE(mount.has_value());
    EXPECT_EQ(mount->device, st.st_dev);
    const VL::Platform::UniqueFd proc(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(VL::Platform::imageFileSystemOf(proc.get()), VL::Platform::ImageFileSystem::Slow);
    EXPECT_EQ(VL::Platform::imageFileSystemOf(-1), VL::Platform::ImageFileSystem::Unknown);

    using VL::Platform::ImageFileSystem;
    const struct {
        const char* line;
        ImageFileSystem kind;
    } cases[] = {
        {"30 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", ImageFileSystem::Local},
        {"31 30 0:40 / /tmp rw shared:2 - tmpfs tmpfs rw", ImageFileSystem::Local},
        {"32 30 0:41 / /mnt/nfs rw - nfs4 server:/export rw", ImageFileSystem::Slow},
        {"33 30 0:42 / /home/u/app rw,nosuid,nodev - fuse.squashfuse squashfuse ro,user_id=1000,group_id=1000",
         ImageFileSystem::UserDaemon},
        {"34 30 0:43 / /mnt/root rw - fuse.sshfs host: rw,user_id=0,group_id=0", ImageFileSystem::Slow},
        {"35 30 0:44 / /mnt/odd rw - fuse odd rw", ImageFileSystem::UserDaemon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto entries = VL::Platform::MountTable::parse(c.line);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(VL::Platform::classifyMount(entries[0]), c.kind);
    }
}
