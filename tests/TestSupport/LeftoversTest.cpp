// What a test program leaves when it is ended before its destructors run (SIGKILL): its test
// account, its group, the account's folder and its temporary folders stay, each marked with
// the creator's pid and start time; the next creation of the same kind removes them, and
// nothing of a creator that still runs, nor any name without our mark.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/Leftovers.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

namespace fs = std::filesystem;

namespace {

bool accountExists(const std::string& name) {
    passwd pw{};
    passwd* found = nullptr;
    char buffer[16384];
    return ::getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr;
}

bool groupExists(const std::string& name) {
    group gr{};
    group* found = nullptr;
    char buffer[16384];
    return ::getgrnam_r(name.c_str(), &gr, buffer, sizeof buffer, &found) == 0 && found != nullptr;
}

struct Left {
    std::string account;
    fs::path home;
    fs::path folder;
};

// A child that makes an account and a folder, tells their names and is killed before it can
// remove them.
bool leaveBehind(Left& left, std::string& why) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string reason;
        auto account = VL::Test::TestAccount::create(reason);
        VL::Test::TempDir folder;
        std::string told = account ? account->name() + "\n" + account->home().string() + "\n" + folder.path().string() + "\n"
                                   : "-\n" + reason + "\n-\n";
        (void)!::write(pipe[1], told.data(), told.size());
        ::pause();
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; std::count(text.begin(), text.end(), '\n') < 3 && (n = ::read(pipe[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::istringstream lines(text);
    std::string home, folder;
    std::getline(lines, left.account);
    std::getline(lines, home);
    std::getline(lines, folder);
    left.home = home;
    left.folder = folder;
    if (left.account == "-" || left.account.empty()) {
        why = home;
        return false;
    }
    return true;
}

}  // namespace

TEST(Leftovers, WhatAnEndedTestMadeIsRemovedByTheNextCreationAndNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "test accounts need root";
    std::string why;
    const auto mine = VL::Test::TestAccount::create(why);
    ASSERT_NE(mine, nullptr) << why;
    Left left;
    ASSERT_TRUE(leaveBehind(left, why)) << why;
    ASSERT_TRUE(accountExists(left.account) && groupExists(left.account));
    ASSERT_TRUE(fs::exists(left.home) && fs::exists(left.folder));

    // Ours in name but unmarked (an older run, another tool's), and marked by a live pid whose
    // start time is another's (the pid was reused): only the second goes.
    const fs::path tmp = fs::temp_directory_path();
    const fs::path unmarked = tmp / ("vltest.unmarked" + std::to_string(::getpid()));
    const fs::path reused = tmp / ("vltest." + std::to_string(::getpid()) + "-1.reused");
    fs::create_directory(unmarked);
    fs::create_directory(reused);

    const auto next = VL::Test::TestAccount::create(why);
    ASSERT_NE(next, nullptr) << why;
    EXPECT_FALSE(accountExists(left.account)) << "the ended test's account stayed";
    EXPECT_FALSE(groupExists(left.account)) << "the ended test's group stayed";
    EXPECT_FALSE(fs::exists(left.home.parent_path())) << "the ended test's account folder stayed";
    EXPECT_TRUE(accountExists(mine->name()) && fs::exists(mine->home())) << "a running test's account was removed";

    const VL::Test::TempDir folder;
    EXPECT_FALSE(fs::exists(left.folder)) << "the ended test's folder stayed";
    EXPECT_FALSE(fs::exists(reused)) << "a folder of a reused pid stayed";
    EXPECT_TRUE(fs::exists(unmarked)) << "a folder without our mark was removed";
    EXPECT_TRUE(fs::exists(folder.path()));
    fs::remove(unmarked);

    EXPECT_FALSE(VL::Test::creatorGone(VL::Test::creatorMark()));
    EXPECT_FALSE(VL::Test::creatorGone("not-a-mark"));
    EXPECT_FALSE(VL::Test::creatorGone("123"));
}
