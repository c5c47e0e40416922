#include "Platform/Accounts/UserDataFolder.h"

#include "Platform/Accounts/Accounts.h"
#include "Platform/Process/ThreadIdentity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace VL::Platform {

namespace {

// Makes one level, or accepts an existing real folder (never a symlink to one).
bool makeLevel(const std::filesystem::path& path)
{
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::filesystem::path userDataFolderBelow(const std::filesystem::path& home)
{
    std::filesystem::path folder = home;
    for (const char* level : kUserDataFolderLevels) folder /= level;
    return folder;
}

std::optional<std::filesystem::path> userDataFolder(uid_t uid)
{
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        pw.pw_dir == nullptr || pw.pw_dir[0] != '/')
        return std::nullopt;
    std::filesystem::path folder = pw.pw_dir;
    // A program of the account itself already acts as the account (and could not change its
    // groups without privileges); anyone else acts as the account for the walk.
    std::unique_ptr<ThreadIdentity> as;
    if (::geteuid() != uid) {
        as = std::make_unique<ThreadIdentity>(uid, pw.pw_gid, Accounts::groupsOfUser(uid));
        if (!as->active()) return std::nullopt;
    }
    for (const char* level : kUserDataFolderLevels) {
        folder /= level;
        if (!makeLevel(folder)) return std::nullopt;
    }
    return folder;
}

UniqueFd createFreshPrivateFile(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return UniqueFd();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) ::fchmod(fd.get(), 0600);   // whatever the umask
    return fd;
}

}  // namespace VL::Platform
