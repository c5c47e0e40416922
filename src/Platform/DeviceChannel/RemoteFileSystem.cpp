#include "Platform/DeviceChannel/RemoteFileSystem.h"

#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace VL::Platform {

namespace {
constexpr unsigned long NfsMagic = 0x6969;
constexpr unsigned long SmbMagic = 0x517B;
constexpr unsigned long CifsMagic = 0xFF534D42;
constexpr unsigned long Smb2Magic = 0xFE534D42;
// Local disk and memory file systems: the kernel itself moves a file's change time with every
// change of its content (linux/magic.h).
constexpr unsigned long LocalTypes[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0x794C7630,  // overlay
    0x73717368,  // squashfs
    0xE0F5E1E2,  // erofs
    0x00009660,  // iso9660
    0x4D44,      // vfat
    0x2011BAB0,  // exfat
    0x7366746E,  // ntfs3
    0x2FC12FC1,  // zfs
};

bool isNetworkType(unsigned long type)
{
    return type == NfsMagic || type == SmbMagic || type == CifsMagic || type == Smb2Magic;
}

unsigned long typeOf(const struct statfs& info) { return static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul; }
}  // namespace

std::uint32_t isRemoteFileSystem(int fd, bool& remote) {
    remote = false;
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return static_cast<std::uint32_t>(errno);
    remote = isNetworkType(typeOf(info));
    return DeviceStatus::Success;
}

bool timesFollowContent(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    const unsigned long type = typeOf(info);
    return std::find(std::begin(LocalTypes), std::end(LocalTypes), type) != std::end(LocalTypes);
}

std::uint32_t isRemoteFileSystem(const SharedHandlePtr& file, bool& remote) {
    remote = false;
    if (!file) return DeviceStatus::InvalidHandle;
    return file->use([&](int fd) { return isRemoteFileSystem(fd, remote); });
}

}  // namespace VL::Platform
