/*
 * Gives a test body a thread whose own mount namespace has a size-limited tmpfs at the folder, and
 * uses up or returns that disk's space through one filler file. Both `fill` and `release` find the
 * file by path, so they belong inside the body: on another thread the same path leads to the disk
 * underneath.
 */
#include "support/SmallDisk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace VL::Test {

namespace {

std::filesystem::path fillerOf(const std::filesystem::path& folder)
{
    return folder / ".filler";
}

}  // namespace

std::string SmallDisk::run(const std::filesystem::path& folder, std::size_t bytes, const std::function<void()>& body)
{
    if (::geteuid() != 0) return "mounting a tmpfs needs root";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::string refused;
    std::thread inside([&] {
        if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
            refused = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        // Propagation is cut first, for the whole tree: under a shared mount the tmpfs would also
        // appear in the host's namespace and outlive the thread.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            refused = std::string("mount: ") + std::strerror(errno);
            return;
        }
        body();
    });
    inside.join();
    return refused;
}

void SmallDisk::fill(const std::filesystem::path& folder)
{
    const int fd = ::open(fillerOf(folder).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // Down to single bytes, so not even a partly used page is left.
    const std::vector<char> chunk(64 * 1024, 'f');
    // Each size is written until a write fails or falls short, then halved: 65536, 32768, down to
    // 1, where the next halving gives 0 and ends the loop.
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
        while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::close(fd);
}

void SmallDisk::release(const std::filesystem::path& folder)
{
    std::error_code ignored;
    std::filesystem::remove(fillerOf(folder), ignored);
}

}  // namespace VL::Test
