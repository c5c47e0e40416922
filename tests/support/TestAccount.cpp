#include "support/TestAccount.h"

#include "support/Leftovers.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace VL::Test {

namespace {

// useradd, userdel, groupadd and groupdel all exit with 10 when the account files are locked
// by a concurrent run.
constexpr int kLockBusy = 10;
constexpr auto kLockRetryFor = std::chrono::seconds(10);

std::string randomSuffix()
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
            for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
        }
        ::close(fd);
    }
    std::string s;
    for (unsigned char b : bytes) s += kAlphabet[b % (sizeof kAlphabet - 1)];
    return s;
}

// Runs a tool directly (no shell), its output discarded; the exit code, -1 when it could not
// run at all.
int runTool(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Retries while the account files are locked by another run.
int runLocked(const std::vector<std::string>& args)
{
    const auto until = std::chrono::steady_clock::now() + kLockRetryFor;
    for (;;) {
        const int rc = runTool(args);
        if (rc != kLockBusy || std::chrono::steady_clock::now() >= until) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

constexpr const char* kFolderPrefix = "vl_account_";
constexpr const char* kCreatorNote = "vltest creator ";

// The accounts (and their groups and folders) that an earlier test program made and could not
// remove, because it was ended first: the creator named in the GECOS field no longer runs.
void sweepLeftAccounts()
{
    std::vector<std::pair<std::string, std::string>> gone;  // name, home
    if (FILE* passwdFile = std::fopen("/etc/passwd", "re")) {
        while (const passwd* entry = ::fgetpwent(passwdFile)) {
            const std::string name = entry->pw_name ? entry->pw_name : "";
            const std::string note = entry->pw_gecos ? entry->pw_gecos : "";
            if (name.rfind("vlt", 0) != 0 || note.rfind(kCreatorNote, 0) != 0) continue;
            if (creatorGone(note.substr(std::string(kCreatorNote).size())))
                gone.emplace_back(name, entry->pw_dir ? entry->pw_dir : "");
        }
        std::fclose(passwdFile);
    }
    for (const auto& [name, home] : gone) {
        // -f: a process the ended test left may still run as the account.
        runLocked({"userdel", "-f", name});
        group gr{};
        group* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) == 0 && found)
            runLocked({"groupdel", name});
    }
    sweepFolders(std::filesystem::temp_directory_path(), kFolderPrefix);
}

std::string toolFailed(const std::string& tool, int rc)
{
    return tool + (rc < 0 ? " could not run" : " failed with exit code " + std::to_string(rc));
}

}  // namespace

std::unique_ptr<TestAccount> TestAccount::create(std::string& why)
{
    if (::geteuid() != 0) {
        why = "a test login account needs root";
        return nullptr;
    }
    sweepLeftAccounts();
    std::unique_ptr<TestAccount> account(new TestAccount());
    account->_name = "vlt" + randomSuffix();

    const std::string mark = creatorMark();
    std::string base = (std::filesystem::temp_directory_path() / (kFolderPrefix + mark + ".XXXXXX")).string();
    if (::mkdtemp(base.data()) == nullptr) {
        why = "cannot make a folder for the home";
        return nullptr;
    }
    account->_base = base;
    ::chmod(base.c_str(), 0755);
    account->_home = account->_base / account->_name;

    int rc = runLocked({"groupadd", account->_name});
    if (rc != 0) {
        why = toolFailed("groupadd", rc);
        return nullptr;   // the destructor removes the folder
    }
    rc = runLocked({"useradd", "-M", "-N", "-g", account->_name, "-d", account->_home.string(), "-s", "/bin/sh",
                    "-c", kCreatorNote + mark, account->_name});
    if (rc != 0) {
        why = toolFailed("useradd", rc);
        return nullptr;
    }
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(account->_name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        why = "the new account has no passwd entry";
        return nullptr;
    }
    account->_uid = pw.pw_uid;
    account->_gid = pw.pw_gid;
    if (::mkdir(account->_home.c_str(), 0700) != 0 ||
        ::chown(account->_home.c_str(), account->_uid, account->_gid) != 0) {
        why = "cannot make the account's home";
        return nullptr;
    }
    return account;
}

TestAccount::~TestAccount()
{
    if (!_name.empty()) {
        // Each step is undone by what exists, since a later step may have failed.
        passwd pw{};
        passwd* user = nullptr;
        std::vector<char> userBuffer(16384);
        if (::getpwnam_r(_name.c_str(), &pw, userBuffer.data(), userBuffer.size(), &user) == 0 && user)
            runLocked({"userdel", _name});
        group gr{};
        group* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getgrnam_r(_name.c_str(), &gr, buffer.data(), buffer.size(), &found) == 0 && found)
            runLocked({"groupdel", _name});
    }
    if (!_base.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(_base, ec);
    }
}

}  // namespace VL::Test
