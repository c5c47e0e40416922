/*
 * Checks that file access follows the token's user while an ImpersonateUser object lives and
 * returns to root when it is destroyed, and that a null token impersonates nobody.
 */
#include "Keelhold/ProcessProvider/ImpersonateUser.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using VL::ProcessProvider::ImpersonateUser;

TEST(ImpersonateUser, ScopedFileAccessAsTheTokensUser)
{
    {
        ImpersonateUser none(nullptr);
        EXPECT_FALSE(none.impersonated);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    VL::Test::TempDir dir;
    const auto secret = dir / "secret";
    std::ofstream(secret) << "root only";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ::chmod(dir.path().c_str(), 0755);
    {
        ImpersonateUser scope(std::make_shared<VL::Platform::Token>(65534, 65534, std::vector<gid_t>{}, -1));
        EXPECT_TRUE(scope.impersonated);
        // The directory is open to others, so the refusal comes from the file's 0600 mode.
        EXPECT_LT(::open(secret.c_str(), O_RDONLY), 0);
    }
    const int fd = ::open(secret.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}
