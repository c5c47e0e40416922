/*
 * Checks which files readConfigFile returns whole and which it refuses with no value. The refusals
 * cover size, file type, absence and, when RootOrSelf is asked for, a mode that lets others write.
 */
#include "Platform/File/ReadConfigFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/TempDir.h"

using VL::Platform::FileTrust;
using VL::Platform::readConfigFile;

TEST(ReadConfigFile, OnlyRegularFilesWithinTheCapAndTrustedWhenAsked) {
    VL::Test::TempDir dir;
    // chmod is needed because the umask would otherwise take write bits from 0666.
    const auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
        std::ofstream(dir / name) << text;
        ::chmod((dir / name).c_str(), mode);
        return dir / name;
    };
    const auto plain = write("plain", "a=1\n", 0644);
    const auto shared = write("shared", "a=2\n", 0666);
    // The cap is inclusive: 16 bytes are returned under a cap of 16, while 17 give no value
    // instead of a cut text.
    const auto full = write("full", std::string(16, 'x'), 0644);
    const auto over = write("over", std::string(17, 'x'), 0644);
    std::filesystem::create_symlink(plain, dir / "link");
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0644));

    EXPECT_EQ("a=1\n", readConfigFile(plain, 16, FileTrust::RootOrSelf));
    EXPECT_EQ("a=2\n", readConfigFile(shared, 16, FileTrust::AnyOwner));
    // The same file was read under AnyOwner just before, so only its mode makes the difference.
    EXPECT_EQ(std::nullopt, readConfigFile(shared, 16, FileTrust::RootOrSelf));
    EXPECT_EQ(std::string(16, 'x'), readConfigFile(full, 16, FileTrust::AnyOwner));
    EXPECT_EQ(std::nullopt, readConfigFile(over, 16, FileTrust::AnyOwner));
    // The target was readable above, so the link itself is what is refused.
    EXPECT_EQ(std::nullopt, readConfigFile(dir / "link", 16, FileTrust::AnyOwner));
    EXPECT_EQ(std::nullopt, readConfigFile(dir / "fifo", 16, FileTrust::AnyOwner));  // and does not block
    EXPECT_EQ(std::nullopt, readConfigFile(dir.path(), 16, FileTrust::AnyOwner));
    EXPECT_EQ(std::nullopt, readConfigFile(dir / "missing", 16, FileTrust::AnyOwner));
}
