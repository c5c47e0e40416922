/*
 * Checks a temporary file that has no name in its folder and is reached only through the object
 * that made it. The test finds its descriptor through /proc/self/fd, inspects mode, link count and
 * flags there, and reads back appended bytes at chosen offsets. Destroying the object must leave
 * neither a descriptor nor a folder entry, and a folder that can't hold such a file gives an
 * object that refuses every operation tried on it.
 */
#include "Platform/File/SpoolFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

using VL::Platform::SpoolFile;

namespace {

// The descriptors of this process that lead to a file of `folder` that has no name any more.
std::vector<int> unnamedFilesIn(const std::filesystem::path& folder)
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // The kernel ends the link text of an open file without a name in " (deleted)". The added
        // "/" keeps a sibling folder whose name merely begins the same from matching.
        if (!error && target.rfind(folder.string() + "/", 0) == 0 && target.ends_with(" (deleted)")) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

}  // namespace

// Nobody reaches the file by a path: not in the folder, no link, the owner's alone, not
// inherited by a child; what went in comes back at any offset, as often as asked.
TEST(SpoolFile, IsUnnamedPrivateAndReadsBackAnywhere)
{
    VL::Test::TempDir dir;
    std::string bytes;
    // The sequence starts "0;7919;5831;", so a read from a wrong offset is unlikely to return the
    // expected bytes.
    for (int i = 0; bytes.size() < 300000; ++i) bytes += std::to_string(i * 7919 % 10007) + ";";
    {
        SpoolFile file(dir.path());
        ASSERT_TRUE(file.valid()) << file.error();
        // Two appends of unequal size show that the second continues where the first ended.
        ASSERT_TRUE(file.append(bytes.data(), 1));
        ASSERT_TRUE(file.append(bytes.data() + 1, bytes.size() - 1));
        EXPECT_EQ(file.size(), bytes.size());
        EXPECT_EQ(file.error(), 0);

        // The folder is empty while the file is still open, so the name is absent during use and
        // not just after cleanup.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        const std::vector<int> fds = unnamedFilesIn(dir.path());
        ASSERT_EQ(fds.size(), 1u);
        struct stat info {};
        ASSERT_EQ(::fstat(fds[0], &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The wider mask also covers the set-id and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_nlink, 0u);
        EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // Made with O_EXCL: it can never be given a name afterwards.
        const std::string procPath = "/proc/self/fd/" + std::to_string(fds[0]);
        EXPECT_NE(::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, (dir / "named").c_str(), AT_SYMLINK_FOLLOW), 0);

        struct Read {
            std::uint64_t offset;
            std::size_t count;
            bool ok;
        };
        // The edge is the file's size: reading 0 bytes there succeeds, but 2 bytes from the last
        // byte fail instead of returning one. An offset past the end fails even for 0 bytes.
        for (const Read& r : {Read{0, bytes.size(), true}, Read{123457, 4096, true}, Read{bytes.size() - 1, 1, true},
                              Read{bytes.size(), 0, true}, Read{bytes.size() - 1, 2, false},
                              Read{bytes.size() + 1, 0, false}}) {
            SCOPED_TRACE(r.offset);
            std::string out(r.count, '\0');
            EXPECT_EQ(file.readAt(r.offset, out.data(), r.count), r.ok);
            if (r.ok) {
                EXPECT_EQ(out, bytes.substr(r.offset, r.count));
            }
        }
    }
    // Leaving the scope destroyed the object, which has to close the descriptor; with no name and
    // no descriptor left, the file is gone.
    EXPECT_TRUE(unnamedFilesIn(dir.path()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SpoolFile, AFolderThatCannotHoldOneGivesAnInvalidFile)
{
    VL::Test::TempDir dir;
    std::ofstream(dir / "plain") << "x";
    struct Case {
        std::filesystem::path folder;
        int error;
    };
    for (const Case& c : {Case{dir / "missing", ENOENT}, Case{dir / "plain", ENOTDIR}}) {
        SCOPED_TRACE(c.folder);
        SpoolFile file(c.folder);
        EXPECT_FALSE(file.valid());
        EXPECT_EQ(file.error(), c.error);
        EXPECT_FALSE(file.append("x", 1));
        char byte = 0;
        // Reading 0 bytes at the end succeeds on a valid file, so this refusal comes from the
        // object being invalid.
        EXPECT_FALSE(file.readAt(0, &byte, 0));
    }
}
