/*
 * Checks how an account's data folder is made level by level, and how a private file is created
 * where something may already be in the way. The folder tests need root, because they make a login
 * account and then look at owners and modes; links or files planted at a level must make the call
 * fail without anything appearing behind them. The file test needs no account: it runs one path
 * through an empty place, a leftover file and a link.
 */
#include "Platform/Accounts/UserDataFolder.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace VL::Platform;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, which the comparisons below would notice.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(UserDataFolder, MadeAsTheAccountLevelByLevel)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a test login account needs root";
    std::string why;
    auto account = VL::Test::TestAccount::create(why);
    ASSERT_NE(account, nullptr) << why;
    // An existing first level is kept; the missing ones are made.
    ASSERT_EQ(::mkdir((account->home() / ".config").c_str(), 0755), 0);
    // The test runs as root, so the new folder would belong to root and the account could not make
    // anything in it.
    ASSERT_EQ(::chown((account->home() / ".config").c_str(), account->uid(), account->gid()), 0);

    const auto folder = userDataFolder(account->uid());
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, account->home() / ".config" / "Corvane" / "VlAgent");
    // The level that was already there is left out: it keeps the mode 0755 it was given.
    for (const fs::path& level : {account->home() / ".config" / "Corvane", *folder}) {
        SCOPED_TRACE(level);
        struct stat st {};
        ASSERT_EQ(::lstat(level.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, account->uid());
        EXPECT_EQ(st.st_gid, account->gid());
        // The mask drops the file type and keeps the set-id and sticky bits, so a stray one of
        // those would fail the comparison too.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // A second call finds it.
    EXPECT_EQ(userDataFolder(account->uid()), folder);
    // As an unsigned id this is 4294967294, which stands for no account here, so there is no
    // folder to return.
    EXPECT_FALSE(userDataFolder(static_cast<uid_t>(-2)));
}

TEST(UserDataFolder, PlantedLevelsFail)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a test login account needs root";
    std::string why;
    auto account = VL::Test::TestAccount::create(why);
    ASSERT_NE(account, nullptr) << why;
    VL::Test::TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0777);   // the account could write there too
    enum class Plant { Symlink, File };
    struct Case {
        const char* name;
        fs::path level;
        Plant plant;
    };
    const Case cases[] = {
        {"symlink first level", ".config", Plant::Symlink},
        {"symlink last level", ".config/Corvane/VlAgent", Plant::Symlink},
        {"file middle level", ".config/Corvane", Plant::File},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case planted. A link is removed as a link, so the folder it
        // leads to survives.
        fs::remove_all(account->home() / ".config");
        const fs::path planted = account->home() / c.level;
        fs::create_directories(planted.parent_path());
        if (c.plant == Plant::Symlink)
            fs::create_directory_symlink(elsewhere.path(), planted);
        else
            std::ofstream(planted) << "x";
        EXPECT_FALSE(userDataFolder(account->uid()));
        // The failure alone is not enough: nothing may have been made through the link before the
        // call gave up.
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
}

TEST(UserDataFolder, FreshPrivateFileReplacesLeftoversAndNeverFollowsALink)
{
    VL::Test::TempDir dir;
    const auto target = dir / "target";
    std::ofstream(target) << "precious";
    struct Case {
        const char* name;
        bool leftoverFile;
        bool leftoverLink;
    };
    const Case cases[] = {
        {"nothing there", false, false},
        {"leftover file", true, false},
        {"planted symlink", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "TmpVlMsg_1_1.tmp";
        fs::remove(path);
        if (c.leftoverFile) std::ofstream(path) << "old contents";
        if (c.leftoverLink) fs::create_symlink(target, path);
        {
            // With a umask of 0 the 0600 checked below has to come from the call itself. The old
            // mask is put back before the first check that could leave the test.
            const ::mode_t old = ::umask(0);   // the mode must not depend on the umask
            auto fd = createFreshPrivateFile(path);
            ::umask(old);
            ASSERT_TRUE(fd) << errno;
            ASSERT_EQ(::write(fd.get(), "4", 1), 1);
        }
        struct stat st {};
        // lstat looks at the entry itself, so a link still in place would show as a link and not
        // as the file behind it.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(readText(path), "4");
        // Had the link been followed, this text would have been emptied or replaced by "4".
        EXPECT_EQ(readText(target), "precious");
    }
    // A folder in the way is not removed.
    fs::create_directory(dir / "folder");
    // Cleared first, so a value found afterwards was set by the failed call.
    errno = 0;
    EXPECT_FALSE(createFreshPrivateFile(dir / "folder"));
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}
