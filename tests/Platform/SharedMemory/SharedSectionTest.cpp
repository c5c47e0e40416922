#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/SharedMemory/SharedSection.h"

using VL::Platform::SharedSection;

namespace {

int unsealedMemfd(off_t size)
{
    const int fd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && ::ftruncate(fd, size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(SharedSection, ACreatedSectionIsZeroedSealedAndSharedThroughItsDescriptor)
{
    auto section = SharedSection::create(8376);
    ASSERT_NE(section, nullptr);
    ASSERT_EQ(section->size(), 8376u);
    const auto* bytes = static_cast<const unsigned char*>(section->data());
    for (std::size_t i = 0; i < section->size(); ++i) ASSERT_EQ(bytes[i], 0) << i;

    // A holder of the descriptor can neither cut nor grow it, nor lift the seals.
    EXPECT_NE(::ftruncate(section->fd(), 100), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(section->fd(), 1 << 20), 0);
    EXPECT_NE(::fcntl(section->fd(), F_ADD_SEALS, F_SEAL_WRITE), 0);

    // A second mapping of the same descriptor sees the creator's writes.
    auto peer = SharedSection::attach(::fcntl(section->fd(), F_DUPFD_CLOEXEC, 0), 8376);
    ASSERT_NE(peer, nullptr);
    std::memcpy(section->data(), "bell", 4);
    EXPECT_EQ(std::memcmp(peer->data(), "bell", 4), 0);

    // The mapping outlives the descriptor.
    section->closeDescriptor();
    EXPECT_EQ(section->fd(), -1);
    static_cast<char*>(section->data())[8375] = 'x';
    EXPECT_EQ(static_cast<const char*>(peer->data())[8375], 'x');
}

TEST(SharedSection, AttachRefusesWhatIsNotASealedSectionOfTheSize)
{
    struct Case {
        const char* what;
        int fd;
        std::size_t minimum;
    };
    auto small = SharedSection::create(100);
    ASSERT_NE(small, nullptr);
    int regular = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const Case cases[] = {
        {"too small", ::fcntl(small->fd(), F_DUPFD_CLOEXEC, 0), 8376},
        {"unsealed memfd", unsealedMemfd(8376), 8376},
        {"not a memfd", regular, 1},
        {"no descriptor", -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SharedSection::attach(c.fd, c.minimum), nullptr);
    }
    // attach took every descriptor it was given, also when refusing it.
    EXPECT_EQ(::fcntl(regular, F_GETFD), -1);
}
