/*
 * Checks openFile in both outcomes. On success the descriptor is open, closes on exec and has the
 * requested mode; on failure the result holds nothing and the errno value arrives both through the
 * optional pointer and in errno.
 */
#include "Platform/File/OpenFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/TempDir.h"

using VL::Platform::openFile;

TEST(OpenFile, OpensCloseOnExecAndCreatesWithTheGivenMode) {
    VL::Test::TempDir dir;
    const auto path = dir / "made";
    // The mask is fixed so that the mode check doesn't depend on the caller's: 0640 passes 022
    // unchanged, while 077 would leave 0600. It is put back before the first assertion that could
    // end the test early.
    const mode_t oldMask = ::umask(022);
    int error = -1;
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0640, &error);
    ::umask(oldMask);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(error, 0);
    // The flags passed in don't include close-on-exec, so openFile has to add it.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat info {};
    ASSERT_EQ(::fstat(fd.get(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    ASSERT_EQ(::write(fd.get(), "x", 1), 1);
    EXPECT_TRUE(fd.close());
    EXPECT_EQ(std::filesystem::file_size(path), 1u);
}

TEST(OpenFile, FailuresHoldNothingAndReportErrno) {
    VL::Test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_symlink(dir / "file", dir / "link");
    struct Case {
        std::filesystem::path path;
        int flags;
        int error;
    };
    const Case cases[] = {
        {dir / "missing", O_RDONLY, ENOENT},
        {dir / "link", O_RDONLY | O_NOFOLLOW, ELOOP},
        {dir / "file", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {dir / "file" / "below", O_RDONLY, ENOTDIR},
    };
    for (const auto& c : cases) {
        int error = 0;
        // Both values are cleared for each case, so an error left from the one before can't pass
        // for this one.
        errno = 0;
        const auto fd = openFile(c.path, c.flags, 0600, &error);
        EXPECT_FALSE(fd.valid()) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    EXPECT_TRUE(openFile(dir / "link", O_RDONLY).valid());  // no error wanted, none needed
}
