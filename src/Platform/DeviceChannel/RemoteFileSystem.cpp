#include "Platform/DeviceChannel/RemoteFileSystem.h"

#include <sys/vfs.h>

#include <cerrno>

namespace VL::Platform {

namespace {
constexpr unsigned long NfsMagic = 0x6969;
constexpr unsigned long SmbMagic = 0x517B;
constexpr unsigned long CifsMagic = 0xFF534D42;
constexpr unsigned long Smb2Magic = 0xFE534D42;
}  // namespace

std::uint32_t isRemoteFileSystem(int fd, bool& remote) {
    remote = false;
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return static_cast<std::uint32_t>(errno);
    const unsigned long type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul;
    remote = type == NfsMagic || type == SmbMagic || type == CifsMagic || type == Smb2Magic;
    return DeviceStatus::Success;
}

std::uint32_t isRemoteFileSystem(const SharedHandlePtr& file, bool& remote) {
    remote = false;
    if (!file) return DeviceStatus::InvalidHandle;
    return file->use([&](int fd) { return isRemoteFileSystem(fd, remote); });
}

}  // namespace VL::Platform
