#include "Platform/File/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

using VL::Platform::UniqueFd;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

// A second close would hit whatever file has since been given the same number: after the
// first close, the lowest free number is reused at once, so each case reopens into it.
TEST(UniqueFd, ClosesItsDescriptorExactlyOnce) {
    const int number = openNull();
    ASSERT_GE(number, 0);
    int reused = -1;
    {
        UniqueFd fd(number);
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(fd.get(), number);
        EXPECT_TRUE(fd.close());
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(fd.get(), -1);
        EXPECT_FALSE(isOpen(number));
        reused = openNull();
        ASSERT_EQ(reused, number);
        EXPECT_TRUE(fd.close());  // nothing held: no effect
        fd.reset();
    }
    EXPECT_TRUE(isOpen(reused));

    {
        UniqueFd fd(reused);
        fd.reset(-5);  // a negative value holds nothing
        EXPECT_FALSE(fd.valid());
        EXPECT_FALSE(isOpen(reused));
    }
}

TEST(UniqueFd, MovingHandsTheDescriptorOverAndTheSourceClosesNothing) {
    const int first = openNull();
    const int second = openNull();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        UniqueFd a(first);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from state is defined
        EXPECT_EQ(b.get(), first);
        {
            UniqueFd c(second);
            c = std::move(b);  // c's own descriptor is closed, first moves in
            EXPECT_FALSE(isOpen(second));
            EXPECT_EQ(c.get(), first);
            EXPECT_FALSE(b.valid());  // NOLINT(bugprone-use-after-move)
            a = std::move(c);
        }
        EXPECT_TRUE(isOpen(first));  // c ended holding nothing
        EXPECT_EQ(a.get(), first);
    }
    EXPECT_FALSE(isOpen(first));
}

TEST(UniqueFd, ReleaseGivesUpOwnershipAndResetTakesANewDescriptor) {
    const int number = openNull();
    ASSERT_GE(number, 0);
    int released = -1;
    {
        UniqueFd fd(number);
        released = fd.release();
        EXPECT_FALSE(fd.valid());
    }
    EXPECT_EQ(released, number);
    EXPECT_TRUE(isOpen(number));

    const int other = openNull();
    ASSERT_GE(other, 0);
    {
        UniqueFd fd(number);
        fd.reset(other);
        EXPECT_FALSE(isOpen(number));
        EXPECT_EQ(fd.get(), other);
    }
    EXPECT_FALSE(isOpen(other));
}
