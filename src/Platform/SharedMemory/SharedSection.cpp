/*
 * Creates, receives and maps memfd sections that processes share. A creator sizes the memfd, seals
 * it and then maps it; a receiver has its descriptor checked for seals and size before mapping.
 * Both ways end in the same private constructor, so an object starts out with a live mapping,
 * which the destructor unmaps.
 */
#include "Platform/SharedMemory/SharedSection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace VL::Platform {

namespace {

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;

void* mapShared(int fd, std::size_t size) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return data == MAP_FAILED ? nullptr : data;
}

}  // namespace

std::unique_ptr<SharedSection> SharedSection::create(std::size_t size) {
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    UniqueFd fd(::memfd_create("vl-section", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return nullptr;
    // A new memfd reads as zeros, so the size is all the filling it needs.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return nullptr;
    // Sealing has to follow ftruncate: the grow seal would make the resize from 0 bytes fail.
    if (::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) return nullptr;
    void* data = mapShared(fd.get(), size);
    if (data == nullptr) return nullptr;
    return std::unique_ptr<SharedSection>(new SharedSection(std::move(fd), data, size));
}

std::unique_ptr<SharedSection> SharedSection::attach(int rawFd, std::size_t minimumSize) {
    // Owned before the checks, so a refused descriptor is closed too.
    UniqueFd fd(rawFd);
    if (!fd) {
        errno = EBADF;
        return nullptr;
    }
    // F_GET_SEALS fails with EINVAL on anything but a memfd (or a file without sealing).
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    struct stat facts {};
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals || ::fstat(fd.get(), &facts) != 0 ||
        facts.st_size < 0 || static_cast<std::size_t>(facts.st_size) < minimumSize || minimumSize == 0) {
        // A failed F_GET_SEALS keeps its own errno; missing seals or a wrong size set none, so
        // EINVAL is filled in here.
        if (seals >= 0) errno = EINVAL;
        return nullptr;
    }
    const std::size_t size = static_cast<std::size_t>(facts.st_size);
    void* data = mapShared(fd.get(), size);
    if (data == nullptr) return nullptr;
    return std::unique_ptr<SharedSection>(new SharedSection(std::move(fd), data, size));
}

SharedSection::~SharedSection() {
    if (_data != nullptr) ::munmap(_data, _size);
}

}  // namespace VL::Platform
