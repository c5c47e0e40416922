// Where a descriptor's bytes come from and its path in the initial mount namespace, told from
// the kernel's records: real mounts of root, of a user's FUSE daemon and of a user's own
// namespace, and tables of mountinfo lines for the rules between them.
#include "Platform/Environment/DescriptorRecord.h"
#include "Platform/Environment/MountInfoFile.h"
#include "Platform/Environment/MountProvenance.h"
#include "Platform/Environment/MountProvenanceIndex.h"
#include "Platform/File/UniqueFd.h"
#include "support/FileText.h"
#include "support/FuseMount.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"
#include "support/UserNamespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <vector>
#include <fstream>

namespace {

using VL::Platform::MountClassification;
using VL::Platform::MountProvenance;
using VL::Platform::MountProvenanceIndex;
using VL::Platform::UniqueFd;

constexpr const char* InitialTable =
    "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "21 20 0:40 / /tmp rw - tmpfs tmpfs rw\n"
    "22 20 0:41 / /mnt/nfs rw - nfs4 server:/export rw\n"
    "23 20 0:42 / /home/u/fuse rw,nosuid - fuse.sshfs host: rw,user_id=1000,group_id=1000\n"
    "24 20 0:43 / /mnt/root rw - fuse.sshfs host: rw,user_id=0,group_id=0\n"
    "25 20 0:44 / /mnt/odd rw - fuse odd rw\n"
    "26 20 0:45 / /proc rw - proc proc rw\n"
    "27 20 0:46 / /srv/merged rw - overlay overlay rw,lowerdir=/usr:/srv/l\\:x,upperdir=/tmp/u,workdir=/tmp/w\n"
    "28 20 0:47 / /srv/onfuse rw - overlay overlay rw,lowerdir=/home/u/fuse/l,upperdir=/tmp/u2,workdir=/tmp/w2\n"
    "29 20 0:48 / /srv/onnfs rw - overlay overlay rw,lowerdir=/mnt/nfs/l,upperdir=/tmp/u3,workdir=/tmp/w3\n"
    "30 20 0:49 / /srv/onover rw - overlay overlay rw,lowerdir=/srv/onfuse/x,upperdir=/tmp/u4,workdir=/tmp/w4\n";

// Of the initial namespace by type and FUSE owner, an overlay by its worst layer; of another
// namespace a copy of an initial superblock as that one, the rest by its type, an overlay by
// the layers its options name in that namespace's table (in a user's namespace the user's word).
TEST(MountProvenance, EachMountOfATableIsClassifiedByTheKernelsRecordsAlone)
{
    const auto initial = MountClassification::ofInitial(VL::Platform::MountTable::parse(InitialTable));
    const std::vector<std::pair<int, MountProvenance>> initialCases = {
        {20, MountProvenance::Local},          {21, MountProvenance::Local},
        {22, MountProvenance::Slow},           {23, MountProvenance::UserControlled},
        {24, MountProvenance::Slow},           {25, MountProvenance::UserControlled},
        {26, MountProvenance::Slow},           {27, MountProvenance::Local},
        {28, MountProvenance::UserControlled}, {29, MountProvenance::Slow},
        {30, MountProvenance::UserControlled}, {99, MountProvenance::Unknown},
    };
    for (const auto& [id, expected] : initialCases)
        EXPECT_EQ(initial.provenance(id), expected) << "initial mount " << id;

    const std::string other =
        "40 39 8:1 / / rw - ext4 /dev/sda1 rw\n"                                      // copy of "/"
        "41 40 8:1 /usr/bin /home/u/b rw - ext4 /dev/sda1 rw\n"                       // bind of a part of it
        "42 40 0:42 / /home/u/fuse rw - fuse.sshfs host: rw,user_id=1000,group_id=1000\n"  // copy of the user's FUSE
        "43 40 0:60 / /usr/local/bin rw - tmpfs none rw\n"                            // its own tmpfs
        "44 40 0:61 / /home/u/f rw - fuse.vltest x rw,user_id=0,group_id=0\n"        // its own FUSE
        "45 40 0:62 / /home/u/o rw - overlay overlay rw,lowerdir=/usr,upperdir=/usr/local/bin/u,workdir=/x\n"
        "46 40 0:40 / /tmp rw - ext4 fake rw\n"                                      // an initial device, another type
        "47 40 0:60 /d /home/u/t rw - tmpfs none rw\n"                               // a bind of its own tmpfs
        "48 40 0:63 / /home/u/of rw - overlay overlay rw,lowerdir=/home/u/f/l,upperdir=/usr/local/bin/u\n"
        "49 40 0:64 / /home/u/ofc rw - overlay overlay rw,lowerdir=/home/u/fuse\n"  // on the user's FUSE's copy
        "50 40 0:65 / /home/u/oo rw - overlay overlay rw,lowerdir=/home/u/o/x:/home/u/b\n"  // on an overlay of its own
        "51 40 0:66 / /home/u/oof rw - overlay overlay rw,lowerdir=/home/u/of\n"     // on one over its FUSE
        "52 40 0:67 / /home/u/rel rw - overlay overlay rw,lowerdir=home/u/b\n"       // a folder relative to the mounter
        "53 40 0:68 / /home/u/dots rw - overlay overlay rw,lowerdir=/usr/../home/u/f\n"
        "54 40 0:69 / /home/u/a\\040b rw - fuse.vltest x rw,user_id=0\n"           // its FUSE on "a b"
        "55 40 0:70 / /home/u/esc rw - overlay overlay rw,lowerdir=/home/u/a\\040b\n"  // on it, escaped
        "56 40 0:71 / /home/u/none rw - overlay overlay rw\n"                        // no layers shown
        "57 40 0:72 / /home/u/p rw - proc proc rw\n" +
        [] {  // a long list of layers
            std::string line = "58 40 0:73 / /home/u/long rw - overlay overlay rw,lowerdir=/usr";
            for (int i = 0; i < 64; ++i) line += ":/usr/l" + std::to_string(i);
            return line + "\n";
        }();
    const auto users = MountClassification::ofOther(VL::Platform::MountTable::parse(other), true, initial);
    const auto roots = MountClassification::ofOther(VL::Platform::MountTable::parse(other), false, initial);
    const std::vector<std::tuple<int, MountProvenance, MountProvenance>> otherCases = {
        {40, MountProvenance::Local, MountProvenance::Local},
        {41, MountProvenance::Local, MountProvenance::Local},
        {42, MountProvenance::UserControlled, MountProvenance::UserControlled},
        {43, MountProvenance::Local, MountProvenance::Local},
        {44, MountProvenance::UserControlled, MountProvenance::Slow},
        {45, MountProvenance::UserStacked, MountProvenance::Local},
        {46, MountProvenance::UserControlled, MountProvenance::UserControlled},
        {47, MountProvenance::Local, MountProvenance::Local},
        {48, MountProvenance::UserControlled, MountProvenance::Slow},
        {49, MountProvenance::UserControlled, MountProvenance::UserControlled},
        {50, MountProvenance::UserStacked, MountProvenance::Local},
        {51, MountProvenance::UserControlled, MountProvenance::Slow},
        {52, MountProvenance::UserControlled, MountProvenance::UserControlled},
        {53, MountProvenance::UserControlled, MountProvenance::UserControlled},
        {54, MountProvenance::UserControlled, MountProvenance::Slow},
        {55, MountProvenance::UserControlled, MountProvenance::Slow},
        {56, MountProvenance::UserControlled, MountProvenance::UserControlled},
        {57, MountProvenance::UserControlled, MountProvenance::Slow},
        {58, MountProvenance::UserControlled, MountProvenance::Local},
    };
    for (const auto& [id, ofUser, ofRoot] : otherCases) {
        EXPECT_EQ(users.provenance(id), ofUser) << "mount " << id << " of a user's namespace";
        EXPECT_EQ(roots.provenance(id), ofRoot) << "mount " << id << " of root's namespace";
    }
}

TEST(MountProvenance, FdinfoAndMountinfoAreReadWithinOneCap)
{
    const auto record = VL::Platform::parseDescriptorRecord("pos:\t42\nflags:\t02102001\nmnt_id:\t29\nino:\t1234\n");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->mountId, 29);
    EXPECT_EQ(record->inode, 1234u);
    EXPECT_EQ(record->flags, 02102001);
    EXPECT_EQ(record->position, 42u);
    EXPECT_FALSE(VL::Platform::parseDescriptorRecord("pos:\t0\nflags:\t0\n").has_value());
    // A pipe lies on a kernel-internal mount: not a memfd.
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    EXPECT_NE(MountProvenanceIndex::shared().originOf(readEnd.get()).provenance, MountProvenance::Memory);
    EXPECT_FALSE(VL::Platform::readDescriptorRecord(-1).has_value());

    VL::Test::TempDir dir;
    const auto file = dir / "file";
    VL::Test::writeFile(file, "hello");
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
    struct stat info {};
    ASSERT_EQ(::fstat(fd.get(), &info), 0);
    const auto own = VL::Platform::readDescriptorRecord(fd.get());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->inode, info.st_ino);
    EXPECT_EQ(own->position, 3u);
    EXPECT_NE(own->flags & O_APPEND, 0);
    const auto same = VL::Platform::readDescriptorRecord(::getpid(), fd.get());
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->mountId, own->mountId);

    const auto mine = VL::Platform::readMountInfoOf(::getpid());
    ASSERT_TRUE(mine.has_value());
    EXPECT_FALSE(mine->empty());
    // A table past the line cap is not read at all: a cut one would hide mounts.
    {
        std::ofstream out(dir / "long");
        for (std::size_t i = 0; i <= VL::Platform::MaxMountInfoLines; ++i) out << "1 1 0:1 / / rw - tmpfs t rw\n";
    }
    EXPECT_FALSE(VL::Platform::readMountInfo(dir / "long").has_value());
    EXPECT_FALSE(VL::Platform::readMountInfo(dir / "none").has_value());
}

struct RealCase {
    std::string name;
    std::filesystem::path open;  // as root opens it
    MountProvenance provenance;
    std::optional<std::string> initialPath;
};

std::string realPath(const std::filesystem::path& path)
{
    return std::filesystem::canonical(path).string();
}

// Real mounts: a local file, root's and a user's FUSE, a memfd, and a user's `unshare -Urm`
// namespace with its own tmpfs (one over /usr/local/bin), an overlay of it, one over the user's
// FUSE, a bind of its tmpfs and binds of root's mounts, whose files are root's and keep their
// initial path. Only root's keep a path for path rules; all but the FUSE's are hashed.
TEST(MountProvenance, RealMountsOfRootOfAUsersDaemonAndOfAUsersNamespace)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: test accounts, FUSE mounts, a user's namespace";
    std::string why;
    auto account = VL::Test::TestAccount::create(why);
    if (!account) GTEST_SKIP() << why;
    VL::Test::FuseMount::Options userFuse;
    userFuse.owner = account.get();
    userFuse.files = {{"prog", "#!/bin/sh\n", std::nullopt, 0755}};
    auto users = VL::Test::FuseMount::mount(userFuse, why);
    if (!users) GTEST_SKIP() << why;
    VL::Test::FuseMount::Options rootFuse;
    rootFuse.files = userFuse.files;
    auto roots = VL::Test::FuseMount::mount(rootFuse, why);
    if (!roots) GTEST_SKIP() << why;

    const std::string home = account->home().string();
    const std::string setup =
        "cd " + home + "\n"
        "mkdir -p t lower ov ovf bind rootbind\n"
        "mount -t tmpfs none t\n"
        "printf x > t/file\n"
        "mkdir t/u t/w t/u2 t/w2\n"
        "printf y > lower/file\n"
        "mount -t overlay overlay -o lowerdir=" + home + "/lower,upperdir=" + home + "/t/u,workdir=" + home + "/t/w ov\n"
        "mount -t overlay overlay -o lowerdir=" + users->folder().string() + ",upperdir=" + home + "/t/u2,workdir=" +
        home + "/t/w2 ovf\n"
        "mount --bind t bind\n"
        "mount --bind /usr/bin rootbind\n"
        "mount -t tmpfs none /usr/local/bin\n"
        "printf '#!/bin/sh\\n' > /usr/local/bin/prog\n";
    auto ns = VL::Test::UserNamespace::start(*account, setup, why);
    ASSERT_TRUE(ns) << why;

    VL::Test::TempDir dir;
    VL::Test::writeFile(dir / "plain", "z");
    const std::string trueProgram = realPath("/usr/bin/true");
    const std::vector<RealCase> cases = {
        {"a plain local file", dir / "plain", MountProvenance::Local, realPath(dir / "plain")},
        {"root's FUSE", roots->path("prog"), MountProvenance::Slow, roots->path("prog").string()},
        {"a user's FUSE", users->path("prog"), MountProvenance::UserControlled, std::nullopt},
        {"the user's tmpfs", ns->inside(home + "/t/file"), MountProvenance::Local, std::nullopt},
        {"the user's overlay", ns->inside(home + "/ov/file"), MountProvenance::UserStacked, std::nullopt},
        {"the user's overlay over their FUSE", ns->inside(home + "/ovf/prog"), MountProvenance::UserControlled,
         std::nullopt},
        {"a bind of the user's tmpfs", ns->inside(home + "/bind/file"), MountProvenance::Local, std::nullopt},
        {"the user's tmpfs over /usr/local/bin", ns->inside("/usr/local/bin/prog"), MountProvenance::Local,
         std::nullopt},
        {"root's mount through the user's copy", ns->inside(trueProgram), MountProvenance::Local, trueProgram},
        {"the user's bind of root's folder", ns->inside(home + "/rootbind/true"), MountProvenance::Local, trueProgram},
    };
    auto& index = MountProvenanceIndex::shared();
    for (const auto& c : cases) {
        const UniqueFd fd(::open(c.open.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << c.name << ": " << c.open;
        const auto origin = index.originOf(fd.get(), ns->pid());
        EXPECT_EQ(origin.provenance, c.provenance) << c.name << ": " << VL::Platform::provenanceName(origin.provenance);
        EXPECT_EQ(origin.initialNamespacePath, c.initialPath) << c.name;
    }

    const UniqueFd memory(::memfd_create("code", MFD_CLOEXEC));
    ASSERT_TRUE(memory);
    const auto origin = index.originOf(memory.get(), ns->pid());
    EXPECT_EQ(origin.provenance, MountProvenance::Memory);
    EXPECT_FALSE(origin.initialNamespacePath.has_value());
    // Without the process that reached it, a mount of another namespace cannot be found.
    const UniqueFd foreign(::open(ns->inside(home + "/t/file").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(index.originOf(foreign.get()).provenance, MountProvenance::Unknown);
}

// `work` in the mount namespace of `pid` (a child of root that enters it, then ends).
bool inNamespaceOf(pid_t pid, const std::function<bool()>& work)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(ns >= 0 && ::setns(ns, CLONE_NEWNS) == 0 && work() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user's namespace's table is read only where reads are allowed, kept for that namespace,
// read again after a mount there, kept as unknown past the cap in mounts, and each owner keeps
// only a few.
TEST(MountProvenance, AnotherNamespacesTableIsKeptPerNamespaceAndCappedInMounts)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a test account and its namespaces";
    std::string why;
    auto account = VL::Test::TestAccount::create(why);
    if (!account) GTEST_SKIP() << why;
    const std::string home = account->home().string();
    auto ns = VL::Test::UserNamespace::start(
        *account, "cd " + home + "\nmkdir -p t s\nmount -t tmpfs none t\nprintf x > t/file\n", why);
    ASSERT_TRUE(ns) << why;
    auto& index = MountProvenanceIndex::shared();
    const auto opened = [&](const std::string& path) { return UniqueFd(::open(ns->inside(path).c_str(), O_RDONLY | O_CLOEXEC)); };

    const UniqueFd file = opened(home + "/t/file");
    ASSERT_TRUE(file);
    EXPECT_EQ(index.knownOriginOf(file.get(), ns->pid()).provenance, MountProvenance::Unknown) << "read without leave";
    const auto read = index.originOf(file.get(), ns->pid()).provenance;
    EXPECT_NE(read, MountProvenance::Unknown);
    EXPECT_EQ(index.knownOriginOf(file.get(), ns->pid()).provenance, read) << "not kept";
    EXPECT_EQ(index.keptNamespacesOf(account->uid()), 1u);

    const std::string stack = home + "/s";
    const auto mountOn = [&](std::size_t times) {
        return inNamespaceOf(ns->pid(), [&] {
            for (std::size_t i = 0; i < times; ++i)
                if (::mount("none", stack.c_str(), "tmpfs", 0, "size=16k") != 0) return false;
            return ::close(::open((stack + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0;
        });
    };
    ASSERT_TRUE(mountOn(1));
    const UniqueFd later = opened(stack + "/file");
    ASSERT_TRUE(later);
    EXPECT_EQ(index.knownOriginOf(later.get(), ns->pid()).provenance, MountProvenance::Unknown) << "a stale table";
    EXPECT_NE(index.originOf(later.get(), ns->pid()).provenance, MountProvenance::Unknown);

    ASSERT_TRUE(mountOn(MountProvenanceIndex::MaxMountsPerNamespace));
    const UniqueFd stacked = opened(stack + "/file");
    ASSERT_TRUE(stacked);
    EXPECT_EQ(index.originOf(stacked.get(), ns->pid()).provenance, MountProvenance::Unknown) << "past the cap";
    EXPECT_EQ(index.originOf(file.get(), ns->pid()).provenance, MountProvenance::Unknown) << "a table past the cap";
    // The bytes of root's disk stay facts there, without a path.
    const UniqueFd roots = opened(realPath("/usr/bin/true"));
    ASSERT_TRUE(roots);
    const auto copy = index.knownOriginOf(roots.get(), ns->pid());
    EXPECT_EQ(copy.provenance, MountProvenance::Local);
    EXPECT_FALSE(copy.initialNamespacePath.has_value());
    EXPECT_EQ(index.keptNamespacesOf(account->uid()), 1u);

    std::vector<std::unique_ptr<VL::Test::UserNamespace>> more;
    for (std::size_t i = 0; i < MountProvenanceIndex::NamespacesPerOwner + 1; ++i) {
        more.push_back(VL::Test::UserNamespace::start(*account, "cd " + home + "\nmount -t tmpfs none t\n", why));
        ASSERT_TRUE(more.back()) << why;
        (void)index.originOf(file.get(), more.back()->pid());
    }
    EXPECT_EQ(index.keptNamespacesOf(account->uid()), MountProvenanceIndex::NamespacesPerOwner);
    EXPECT_LE(index.keptNamespaces(), MountProvenanceIndex::MaxNamespaces);
}

// A mount made after the first look is found: the table follows mount events.
TEST(MountProvenance, TheInitialTableFollowsMountEvents)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs";
    auto& index = MountProvenanceIndex::shared();
    (void)index.initialMounts();
    VL::Test::TempDir dir;
    ASSERT_EQ(::mount("none", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    VL::Test::writeFile(dir / "file", "x");
    const UniqueFd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    const auto origin = index.originOf(fd.get());
    EXPECT_EQ(origin.provenance, MountProvenance::Local);
    EXPECT_TRUE(origin.initialNamespace);
    EXPECT_EQ(origin.initialNamespacePath, (dir / "file").string());
    ::umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace
