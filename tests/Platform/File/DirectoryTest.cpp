/*
 * Checks that a folder can be listed and its entries examined and opened relative to its
 * descriptor without a symbolic link being followed. One tree with both kinds of link and a FIFO
 * serves the whole test: listing first, then the kind of each entry, then opens that must fail
 * with a particular errno, and last the reading of a link's text.
 */
#include "Platform/File/Directory.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <set>

namespace {

using VL::Platform::Directory;
using Kind = VL::Platform::FileStatus::Kind;

// A tree with a link to a folder, a link to a file and a FIFO in it: links are reported and
// never opened, the FIFO opens without blocking and is refused as no regular file.
TEST(Directory, NeverFollowsLinks)
{
    VL::Test::TempDir dir;
    std::filesystem::create_directories(dir / "sub" / "deeper");
    std::ofstream(dir / "sub" / "deeper" / "file") << "x";
    std::filesystem::create_directory_symlink(dir / "sub", dir / "sublink");
    std::filesystem::create_symlink(dir / "sub" / "deeper" / "file", dir / "filelink");
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));

    Directory root = Directory::open(dir.path());
    ASSERT_TRUE(root.valid());
    std::set<std::string> names;
    std::string name;
    // Starting at -1 shows that next itself reports 0 at the end, which tells a finished listing
    // from a broken one.
    int error = -1;
    while (root.next(name, &error)) names.insert(name);
    EXPECT_EQ(0, error);
    // The listing has neither "." nor "..", and doesn't descend into "sub". A set is used because
    // folder order is unspecified.
    EXPECT_EQ((std::set<std::string>{"sub", "sublink", "filelink", "fifo"}), names);

    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {{"sub", Kind::Directory}, {"sublink", Kind::Symlink}, {"filelink", Kind::Symlink}, {"fifo", Kind::Other}};
    for (const auto& k : kinds) {
        const auto status = VL::Platform::statusAt(root.fd(), k.name);
        ASSERT_TRUE(status.has_value()) << k.name;
        EXPECT_EQ(k.kind, status->kind) << k.name;
    }

    EXPECT_FALSE(root.openChild("sublink", &error).valid());
    // Opening a link as a folder without following it may give either errno.
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
    EXPECT_FALSE(VL::Platform::openRegularFileAt(root.fd(), "filelink", &error).valid());
    EXPECT_EQ(ELOOP, error);
    EXPECT_FALSE(VL::Platform::openRegularFileAt(root.fd(), "fifo", &error).valid());
    EXPECT_EQ(EINVAL, error);
    EXPECT_FALSE(VL::Platform::openRegularFile(dir / "filelink", &error).valid());

    EXPECT_TRUE(VL::Platform::openRegularFileBeneath(root, "sub/deeper/file", &error).valid());
    // A link in the middle of the path is refused as well, not just one at its end.
    EXPECT_FALSE(VL::Platform::openRegularFileBeneath(root, "sublink/deeper/file", &error).valid());
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
    // This path would lead to the existing file, so EINVAL is for the ".." itself.
    EXPECT_FALSE(VL::Platform::openRegularFileBeneath(root, "sub/../sub/deeper/file", &error).valid());
    EXPECT_EQ(EINVAL, error);

    EXPECT_EQ(std::optional<std::string>((dir / "sub").string()), VL::Platform::readLinkAt(root.fd(), "sublink"));
    // An entry that is no link gives no value.
    EXPECT_EQ(std::nullopt, VL::Platform::readLinkAt(root.fd(), "sub"));
    EXPECT_FALSE(VL::Platform::isWindowsFileSystem(root.fd()));
}

}  // namespace
