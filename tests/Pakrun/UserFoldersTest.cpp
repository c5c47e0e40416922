// "-r": the per-user folders of a fixture of homes, with links pointing out of them, missing
// levels and a mount point inside one; and the whole program on a real account.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Pakrun/PakrunRun.h"
#include "Pakrun/UserFolders.h"
#include "Platform/Accounts/Profiles.h"
#include "Platform/Accounts/UserDataFolder.h"
#include "Platform/File/TreeRemoval.h"
#include "support/FileText.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

namespace fs = std::filesystem;
using VL::Test::readFile;

namespace {

// Makes the missing parent folders too, so a fixture is built by naming its deepest files.
void makeFile(const fs::path& path, const std::string& text = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The three levels below a home that the removal walks through. The tests put links, mounts and
// gaps at different ones of them.
fs::path userFolder(const fs::path& home)
{
    return home / ".config" / "Corvane" / "VlAgent";
}

// Resumes one character after each hit, so overlapping matches count as well: "aa" is found twice
// in "aaa".
int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Without pauses the repeated attempts take no noticeable time, and the number of attempts becomes
// the number of error messages a test can count on.
VL::Pakrun::RemovalTiming quick(int attempts = 10)
{
    VL::Pakrun::RemovalTiming timing;
    timing.folderPause = std::chrono::milliseconds(0);
    timing.attemptPause = std::chrono::milliseconds(0);
    timing.attempts = attempts;
    return timing;
}

// A tmpfs mounted for the life of the object (in this program's own mount namespace).
class TmpfsMount {
public:
    // Mounting needs privileges and may fail without an exception, so a test has to ask mounted()
    // before it relies on the mount. The folder is made first because a mount needs an existing
    // place.
    explicit TmpfsMount(const fs::path& at) : _at(at)
    {
        fs::create_directories(at);
        _mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~TmpfsMount()
    {
        // A detached mount leaves the tree at once even if something still has a file open on it,
        // so the temporary folder around it can be deleted. A mount that failed is not undone,
        // which could otherwise hit somebody else's.
        if (_mounted) ::umount2(_at.c_str(), MNT_DETACH);
    }
    bool mounted() const { return _mounted; }

private:
    fs::path _at;
    bool _mounted = false;
};

}  // namespace

TEST(PakrunUserFolders, OpeningTheFolderTakesNoLinkAtAnyLevel)
{
    VL::Test::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / "a" / "b");
    fs::create_directories(dir / "elsewhere" / "b");
    fs::create_directory_symlink(dir / "elsewhere", home / "link");
    makeFile(home / "file");
    // This link stays inside the home, and it is refused like one that leads out: what counts is
    // that it is a link, not where it goes.
    fs::create_symlink(home / "a", home / "a" / "b" / "up");
    // failedAt is the first level that could not be opened. It stays empty on success and also
    // when the parts themselves are unusable, as no level is to blame then.
    struct Case {
        std::vector<std::string> parts;
        int error;
        fs::path failedAt;
    };
    // "elsewhere/b" exists, so an open that followed "link" would succeed; ELOOP shows that it
    // stopped there. With {"file", "x"} the fault lies at "file", the first level that is no
    // folder, and "x" is not reached. A "..", a slash inside a part and an empty list give EINVAL,
    // because each part has to be one plain name.
    const Case cases[] = {
        {{"a", "b"}, 0, {}},
        {{"link", "b"}, ELOOP, home / "link"},
        {{"a", "b", "up"}, ELOOP, home / "a" / "b" / "up"},
        {{"a", "missing"}, ENOENT, home / "a" / "missing"},
        {{"file"}, ENOTDIR, home / "file"},
        {{"file", "x"}, ENOTDIR, home / "file"},
        {{"a", "..", "a"}, EINVAL, {}},
        {{"a/b"}, EINVAL, {}},
        {{}, EINVAL, {}},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& p : c.parts) joined += p + "|";
        // Starts at a value that no case expects, so a call that forgets to report success as 0 is
        // noticed.
        int error = -1;
        const VL::Platform::OpenedFolder opened = VL::Platform::openFolderBeneath(home, c.parts, &error);
        EXPECT_EQ(error, c.error) << joined;
        EXPECT_EQ(opened.folder.valid(), c.error == 0) << joined;
        EXPECT_EQ(opened.failedAt, c.failedAt) << joined;
        if (c.error == 0) {
            // The parent and the last name come back along with the folder: a folder is removed by
            // its name in its parent, not through its own descriptor.
            EXPECT_TRUE(opened.parent.valid());
            EXPECT_EQ(opened.name, c.parts.back());
        }
    }
    int error = -1;
    // The home itself may be missing too, which gives the same error as a missing level below it.
    EXPECT_FALSE(VL::Platform::openFolderBeneath(dir / "no-home", {"a"}, &error).folder.valid());
    EXPECT_EQ(error, ENOENT);
}

TEST(PakrunUserFolders, RemovesEachFolderAndNothingALinkPointsTo)
{
    VL::Test::TempDir dir;
    const fs::path outside = dir / "outside";
    makeFile(outside / "keep.txt", "keep");
    makeFile(outside / "dir" / "inner.txt", "inner");
    // Has the name and shape of a real per-user folder, so a removal that followed the link at the
    // "Corvane" level would find it and delete this file.
    makeFile(outside / "corvane" / "VlAgent" / "data.txt", "data");

    const fs::path alice = dir / "homes" / "alice";   // a folder with links out of it
    makeFile(userFolder(alice) / "a.txt");
    makeFile(userFolder(alice) / "sub" / "deeper" / "c.txt");
    fs::create_symlink(outside / "keep.txt", userFolder(alice) / "file-link");
    fs::create_directory_symlink(outside / "dir", userFolder(alice) / "sub" / "dir-link");
    // Opening a FIFO for reading blocks until a writer comes, so the removal would hang here if it
    // opened entries instead of unlinking them.
    ASSERT_EQ(::mkfifo((userFolder(alice) / "fifo").c_str(), 0600), 0);
    makeFile(alice / ".config" / "Corvane" / "sibling.txt");
    const fs::path bob = dir / "homes" / "bob";       // no per-user folder
    fs::create_directories(bob / ".config");
    const fs::path carol = dir / "homes" / "carol";   // a level that is a link
    fs::create_directories(carol / ".config");
    fs::create_directory_symlink(outside / "corvane", carol / ".config" / "Corvane");
    const fs::path dave = dir / "homes" / "dave";     // the folder itself a link
    fs::create_directories(dave / ".config" / "Corvane");
    fs::create_directory_symlink(outside / "dir", userFolder(dave));
    const fs::path gone = dir / "homes" / "gone";     // no home at all

    std::ostringstream errors;
    // Five homes and one pass: a full folder, two kinds of missing levels and two kinds of links,
    // none of which may turn the result into a failure.
    EXPECT_EQ(VL::Pakrun::removeUserDataFolders({alice, bob, carol, dave, gone}, quick(), errors), 0)
        << "a link is no failure";
    // The whole text is compared, in the order of the homes. The links inside the first folder are
    // not mentioned because they are deleted as plain entries; the two named here stand where a
    // folder on the way was expected.
    EXPECT_EQ(errors.str(), "Not removed: " + (carol / ".config" / "Corvane").string() +
                                " is a link, which is not followed.\n"
                                "Not removed: " + userFolder(dave).string() + " is a link, which is not followed.\n")
        << "each link named once, nothing for missing levels";

    // Asks about the entry itself, so even a link left in the folder's place would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(userFolder(alice))));
    EXPECT_TRUE(fs::exists(alice / ".config" / "Corvane" / "sibling.txt")) << "only the agent's folder goes";
    // The links that were not followed are left in place as well, not unlinked.
    EXPECT_TRUE(fs::is_symlink(carol / ".config" / "Corvane"));
    EXPECT_TRUE(fs::is_symlink(userFolder(dave)));
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
    EXPECT_EQ(readFile(outside / "dir" / "inner.txt"), "inner");
    EXPECT_EQ(readFile(outside / "corvane" / "VlAgent" / "data.txt"), "data");
}

namespace {

// The code stays -1 when the child ended without a report, which no expected result matches.
struct RemovalOutcome {
    int code = -1;
    std::string errors;
};

// The removal in a child process that may not pass file permissions, as root over a
// root-squashed home: root without the capabilities that override them, anyone else as is.
RemovalOutcome removeWithoutOverride(const std::vector<fs::path>& homes, const VL::Pakrun::RemovalTiming& timing)
{
    // After the fork the child works on its own copy of memory, so its result travels through this
    // pipe: the code on the first line, the error text after it.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // Root passes permission checks by capability, not by its user id, so these have to go
        // before the removal meets a closed home.
        if (::geteuid() == 0) {
            // Version 3 of this interface describes 64 capabilities in two elements of 32 bits
            // each, hence the array of two.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            if (::syscall(SYS_capget, &header, data) != 0) ::_exit(120);
            // The element is cap / 32 and the bit cap % 32. CAP_DAC_OVERRIDE is 1, so it clears
            // bit 1 of data[0]. Dropping the effective bit is enough, as permission checks look at
            // that set.
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
                data[cap / 32].effective &= ~(1u << (cap % 32));
            }
            if (::syscall(SYS_capset, &header, data) != 0) ::_exit(121);
        }
        std::ostringstream errors;
        // From here the child leaves through _exit, so the test program's exit handlers and
        // buffered output do not run a second time in it.
        const int code = VL::Pakrun::removeUserDataFolders(homes, timing, errors);
        const std::string text = std::to_string(code) + "\n" + errors.str();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Zero bytes mean that every write end is closed. The parent closed its own above; otherwise
    // this loop would wait forever after the child's end.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // Waited for after the pipe is drained: a child with more text than the pipe holds would block
    // in write, and a parent already waiting would not read it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    RemovalOutcome outcome;
    const auto line = text.find('\n');
    // No line at all means that the child ended early, for example with 120 or 121.
    if (line == std::string::npos) return outcome;
    outcome.code = std::stoi(text.substr(0, line));
    outcome.errors = text.substr(line + 1);
    return outcome;
}

}  // namespace

TEST(PakrunUserFolders, AFolderThatCannotBeReachedFailsTheRemoval)
{
    VL::Test::TempDir dir;
    const fs::path hank = dir / "homes" / "hank";   // a home we may not enter
    makeFile(userFolder(hank) / "h.txt", "hank's");
    const fs::path ivy = dir / "homes" / "ivy";     // a later one is still removed
    makeFile(userFolder(ivy) / "i.txt");
    // Root without its capabilities is a stranger to a folder of another user with mode 0700.
    // Anyone else owns the folder, so it takes mode 0 to shut them out.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(hank.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(hank.c_str(), 0700), 0);
    } else {
        ASSERT_EQ(::chmod(hank.c_str(), 0), 0);
    }

    // Only the child gives up its rights. The mode is restored directly afterwards, so that the
    // file can be read below and the temporary folder deleted.
    const RemovalOutcome outcome = removeWithoutOverride({hank, ivy}, quick(3));
    ::chmod(hank.c_str(), 0700);
    EXPECT_EQ(outcome.code, 1627) << outcome.errors;
    EXPECT_EQ(readFile(userFolder(hank) / "h.txt"), "hank's");
    // The failure of the first home does not end the pass over the others.
    EXPECT_FALSE(fs::exists(userFolder(ivy)));
    // For each attempt the text holds the message of EACCES, the home in brackets and the number
    // on a line of its own, so three attempts give three such blocks.
    EXPECT_EQ(count(outcome.errors, std::strerror(EACCES) + std::string(" [") + hank.string() + "]\n" +
                                        std::to_string(EACCES) + "\n"),
              3)
        << "named in each attempt\n" << outcome.errors;
    EXPECT_EQ(count(outcome.errors, "Failure: Installer is not allowed to remove the file ()."), 3) << outcome.errors;
    // This wording belongs to links; a home that cannot be entered is a failure and must not be
    // reported as one.
    EXPECT_EQ(outcome.errors.find("Not removed"), std::string::npos) << outcome.errors;
}

TEST(PakrunUserFolders, AMountPointInsideAFolderFailsItAndIsLeftAlone)
{
    if (!std::getenv("VL_TEST_OWN_NAMESPACES")) GTEST_SKIP() << "needs a mount namespace of its own (root)";
    VL::Test::TempDir dir;
    const fs::path erin = dir / "homes" / "erin";
    makeFile(userFolder(erin) / "x.txt");
    // Declared after the temporary folder and so destroyed before it: the mount is gone by the
    // time the tree is deleted.
    TmpfsMount mount(userFolder(erin) / "mnt");
    ASSERT_TRUE(mount.mounted()) << std::strerror(errno);
    // Written after mounting, so the file lies on the tmpfs and not in the folder hidden beneath
    // it.
    makeFile(userFolder(erin) / "mnt" / "keep.txt", "keep");
    const fs::path frank = dir / "homes" / "frank";   // a later folder is still removed
    makeFile(userFolder(frank) / "y.txt");

    std::ostringstream errors;
    EXPECT_EQ(VL::Pakrun::removeUserDataFolders({erin, frank}, quick(3), errors), 1627);
    const std::string text = errors.str();
    EXPECT_EQ(readFile(userFolder(erin) / "mnt" / "keep.txt"), "keep") << "nothing on the other file system is touched";
    EXPECT_FALSE(fs::exists(userFolder(erin) / "x.txt")) << "what could be deleted is";
    EXPECT_FALSE(fs::exists(userFolder(frank)));
    // The file is named in one message out of three: it is gone after the first attempt, while the
    // mount point fails all of them.
    EXPECT_EQ(count(text, "Failure: Installer is not allowed to remove the file (" + (userFolder(erin) / "x.txt").string() +
                              "). Be sure that the file is not locked by another process."),
              1)
        << text;
    EXPECT_EQ(count(text, "Failure: Installer is not allowed to remove the file ("), 3) << "one per attempt\n" << text;
    // EXDEV stands for a crossing to another file system, so the mount point is reported as such
    // once in each attempt.
    EXPECT_EQ(count(text, "[" + (userFolder(erin) / "mnt").string() + "]\n" + std::to_string(EXDEV) + "\n"), 3) << text;

    // The folder itself on another file system: the same.
    const fs::path gail = dir / "homes" / "gail";
    // Stops one level short, as the mount below makes the last folder itself.
    fs::create_directories(gail / ".config" / "Corvane");
    TmpfsMount whole(userFolder(gail));
    ASSERT_TRUE(whole.mounted());
    makeFile(userFolder(gail) / "keep.txt", "keep");
    std::ostringstream more;
    EXPECT_EQ(VL::Pakrun::removeUserDataFolders({gail}, quick(2), more), 1627);
    EXPECT_EQ(readFile(userFolder(gail) / "keep.txt"), "keep");
}

TEST(PakrunUserFolders, TheProgramRemovesTheFolderOfAProfile)
{
    std::string why;
    const auto account = VL::Test::TestAccount::create(why);
    if (!account) GTEST_SKIP() << why;
    VL::Test::PrivateRoot root;
    // The folder of profiles becomes the one holding the account's home, so the program sees this
    // account and touches no real user's data.
    const fs::path profiles = account->home().parent_path();
    VL::Test::ScopedEnv profilesDir("VL_PROFILES_DIR", profiles.c_str());

    const auto listed = VL::Platform::listProfiles();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].uid, account->uid());
    EXPECT_EQ(listed[0].home, account->home());

    const auto folder = VL::Platform::userDataFolder(account->uid());
    // Asking for the folder also makes it if it is missing, so there is something to remove
    // afterwards.
    ASSERT_TRUE(folder);
    makeFile(*folder / "event-log.xml");
    const auto result = VL::Test::Pakrun::runPakrun({"-R"});
    EXPECT_EQ(result.code, 0) << result.errors;
    EXPECT_FALSE(fs::exists(*folder));
    // The level above stays, since it may hold more than this folder.
    EXPECT_TRUE(fs::is_directory(folder->parent_path()));
}

// Whole path levels are compared after the paths are tidied, not plain text. "/home2/alice" begins
// with "/home" but lies in another folder, "/home/../etc" is really "/etc", and
// "/home//x/../alice" comes down to "/home/alice". A folder is not below itself, and a relative
// home is not below anything.
TEST(PakrunUserFolders, AProfileIsAHomeBelowTheProfilesFolder)
{
    struct Case {
        const char* home;
        const char* folder;
        bool below;
    };
    const Case cases[] = {
        {"/home/alice", "/home", true},
        {"/home/alice/", "/home/", true},
        {"/home//x/../alice", "/home", true},
        {"/home", "/home", false},
        {"/home2/alice", "/home", false},
        {"/home/../etc", "/home", false},
        {"home/alice", "/home", false},
        {"/", "/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VL::Platform::isBelow(c.home, c.folder), c.below) << c.home << " in " << c.folder;
    }
}
