/*
 * Checks how a running process is traced back to the Flatpak or Snap package it came from, and how
 * that package's manifest is opened. Fake installations are laid out in a temporary folder and a
 * copy of sleep is started from them. The process's image is then opened and handed, with the pid
 * and the configured roots, to runningPackage. A package found this way must name the same
 * manifest path as the list of installed packages does. The tests that start sandboxes or mount
 * folders need root and skip themselves otherwise.
 */
#include "Platform/StoreApps/RunningPackage.h"

#include "Platform/File/UntrustedOpen.h"
#include "Platform/Process/ChildProcess.h"
#include "support/FileText.h"
#include "support/PackageProcesses.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace {

using namespace VL::Platform;
namespace fs = std::filesystem;

// Any uid but root's would do: files given to it stop being root's own, which is what the
// ownership cases need.
constexpr uid_t Nobody = 65534;
const std::string Application = "org.example.Viewer";
// This is both the deployment's folder name and the app-commit in the instance text. The two must
// agree for a process to count as a package's.
const std::string Commit = "5f1e0c3a9b";

// The arch and branch are fixed to match the x86_64/stable folders that deploy() makes, so change
// them together.
std::string instanceText(const std::string& application, const std::string& commit)
{
    return "[Application]\nname=" + application + "\nruntime=runtime/org.example.Platform/x86_64/23\n\n"
           "[Instance]\ninstance-id=1234\napp-commit=" + commit + "\narch=x86_64\nbranch=stable\n"
           "flatpak-version=1.14.4\n";
}

// <root>/app/<id>/x86_64/stable/<commit>: metadata, files/bin/viewer (a copy of sleep) and the
// "active" link, as a Flatpak installation deploys an application.
fs::path deploy(const fs::path& root, const std::string& application, const std::string& commit)
{
    const fs::path branch = root / "app" / application / "x86_64/stable";
    const fs::path folder = branch / commit;
    fs::create_directories(folder / "files/bin");
    VL::Test::writeFile(folder / "metadata", "[Application]\nname=" + application + "\n");
    // A real program is needed, since the tests look at the image of a live process. Sleep stays
    // alive for the seconds given as its argument.
    fs::copy_file("/bin/sleep", folder / "files/bin/viewer");
    // A true copy of an instance file, for a link to point at.
    fs::create_directories(folder / "files/share");
    VL::Test::writeFile(folder / "files/share/instance", instanceText(application, commit));
    // The target is relative, so it resolves beside the link, to the commit folder in the same
    // branch.
    fs::create_symlink(commit, branch / "active");
    return folder;
}

// Goes the whole way from pid to package: the image is opened first and its descriptor passed on.
// An image that is not a regular file gives the same empty result as a process without a package.
std::optional<RunningPackage> packageOf(const StoreAppRoots& roots, pid_t pid)
{
    UntrustedFile image = openProcessImage(pid);
    if (!image.regular()) return std::nullopt;
    return runningPackage(roots, pid, image.fd.get());
}

// Gives the manifest's first 4096 bytes, or "error N" with the error number, so that a failed
// comparison shows why the open was refused. A failed read gives an empty text.
std::string manifestText(const RunningPackage& package)
{
    int error = 0;
    const UniqueFd fd = openPackageManifest(package, &error);
    if (!fd) return "error " + std::to_string(error);
    std::string text(4096, '\0');
    const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// Finds the manifest the installed list gives for this folder. An unlisted folder gives an empty
// path, which then fails the comparison with a real one.
fs::path listedManifestOf(const StoreAppRoots& roots, const fs::path& folder)
{
    int skipped = 0;
    for (const auto& p : listInstalledPackages(roots, skipped))
        if (p.folder == folder) return p.manifest;
    return {};
}

}  // namespace

TEST(RunningPackage, InstanceFileFacts)
{
    const FlatpakInstance full = flatpakInstance(instanceText("org.a.B", "c0ffee"));
    EXPECT_EQ(full.application, "org.a.B");
    EXPECT_EQ(full.arch, "x86_64");
    EXPECT_EQ(full.branch, "stable");
    // The commit is read from the app-commit key of [Instance], while the application's name comes
    // from [Application].
    EXPECT_EQ(full.commit, "c0ffee");
    // A sandbox without an application (a runtime's shell) names none.
    const FlatpakInstance runtime = flatpakInstance("[Runtime]\nname=org.a.Platform\n[Instance]\narch=x86_64\n");
    // The name under [Runtime] must not be taken for an application's.
    EXPECT_EQ(runtime.application, "");
    EXPECT_EQ(runtime.commit, "");
}

// Flatpak sandboxes started for real: only a system installation's own file, run in a sandbox
// whose /.flatpak-info names its deployment, makes a package process.
TEST(RunningPackage, FlatpakSandboxes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "sandboxes need root (mount namespaces)";
    VL::Test::TempDir dir;
    const fs::path system = dir / "var/lib/flatpak";
    const fs::path home = dir / "home";
    const fs::path userRoot = home / "mallory/.local/share/flatpak";
    const fs::path deployed = deploy(system, Application, Commit);
    // Mallory's own installation of the same application.
    const fs::path forged = deploy(userRoot, Application, Commit);
    // lchown changes the "active" link itself, where chown would follow it and leave the link
    // root's. The walk covers what lies below mallory's folder, not that folder.
    for (const auto& entry : fs::recursive_directory_iterator(home / "mallory"))
        ASSERT_EQ(::lchown(entry.path().c_str(), Nobody, Nobody), 0);
    // Root's own files elsewhere, laid out like the deployment's (as any system folder may be
    // bound at a sandbox's /app): the same names, other inodes.
    fs::create_directories(dir / "opt/copy");
    fs::copy(deployed / "files", dir / "opt/copy/files", fs::copy_options::recursive);
    // A second system installation whose branch folder its group may write.
    const fs::path loose = dir / "opt/flatpak";
    deploy(loose, "org.example.Loose", Commit);
    // The files in it stay root's and only this one folder's mode is loosened, so the refusal
    // cannot come from a foreign owner.
    fs::permissions(loose / "app/org.example.Loose/x86_64/stable", fs::perms::group_write, fs::perm_options::add);

    StoreAppRoots roots;
    // The user's and the loose installation are listed as roots too. Their cases must therefore be
    // refused for what they are, not because nobody looked there.
    roots.flatpak = {system, userRoot, loose};
    roots.profiles = home;

    using Kind = VL::Test::SandboxInfo::Kind;
    struct Case {
        const char* name;
        fs::path files;  // bound at /app
        VL::Test::SandboxInfo info;
        bool package;
    };
    // The first case is the good one, and the others each spoil something in it. The link case
    // points at app/share/instance: with the deployment's files bound at /app, that is the true
    // copy deploy() wrote, so its content is right and only its being a link is wrong.
    const Case cases[] = {
        {"the system installation's own files", deployed / "files", {Kind::File, instanceText(Application, Commit)}, true},
        {"root's files of the same names naming the system deployment", dir / "opt/copy/files",
         {Kind::File, instanceText(Application, Commit)}, false},
        {"a user's own installation", forged / "files", {Kind::File, instanceText(Application, Commit)}, false},
        {"an installation others may write", loose / "app/org.example.Loose/x86_64/stable" / Commit / "files",
         {Kind::File, instanceText("org.example.Loose", Commit)}, false},
        {"another commit named", deployed / "files", {Kind::File, instanceText(Application, "0000000000")}, false},
        {"a path for the application's name", deployed / "files",
         {Kind::File, instanceText("../../app/" + Application, Commit)}, false},
        {"no application named", deployed / "files", {Kind::File, "[Runtime]\nname=org.example.Platform\n"}, false},
        {"no instance file", deployed / "files", {Kind::Missing, ""}, false},
        {"the instance file a link to a true copy", deployed / "files", {Kind::Link, "app/share/instance"}, false},
        {"the instance file a FIFO", deployed / "files", {Kind::Fifo, ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The program sleeps 30 seconds, well beyond the 5 allowed for the lookup, so it is still
        // running when it is examined.
        VL::Test::SandboxProcess process(c.files, c.info, "bin/viewer", {"30"});
        ASSERT_GT(process.pid(), 0) << process.error();
        // Opening a FIFO for reading normally waits for a writer, and none comes here, so the time
        // taken is checked as well as the answer.
        const auto started = std::chrono::steady_clock::now();
        const auto package = packageOf(roots, process.pid());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "a FIFO must not hold it";
        ASSERT_EQ(package.has_value(), c.package);
        if (!package) continue;
        EXPECT_EQ(package->name, Application);
        EXPECT_EQ(package->folder, deployed);
        EXPECT_EQ(package->manifest, deployed / "metadata");
        EXPECT_EQ(package->manifest, listedManifestOf(roots, deployed)) << "the scanner's manifest";
        EXPECT_EQ(manifestText(*package), "[Application]\nname=" + Application + "\n");
    }

    // The deployment's program run on the host, outside any sandbox, is no package process.
    VL::Test::ChildProcess host({(deployed / "files/bin/viewer").string(), "30"});
    ASSERT_GT(host.pid(), 0);
    // This is the very file that made the first case a package, so only the missing sandbox can
    // make the difference.
    EXPECT_FALSE(packageOf(roots, host.pid()));
}

// A manifest someone else may write is not the package's to offer.
TEST(RunningPackage, ManifestOfOthersIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "sandboxes need root (mount namespaces)";
    VL::Test::TempDir dir;
    const fs::path deployed = deploy(dir / "flatpak", Application, Commit);
    StoreAppRoots roots;
    roots.flatpak = {dir / "flatpak"};
    VL::Test::SandboxProcess process(deployed / "files", {VL::Test::SandboxInfo::Kind::File, instanceText(Application, Commit)},
                                     "bin/viewer", {"30"});
    ASSERT_GT(process.pid(), 0) << process.error();
    // The package is found while its manifest is still good. The changes below come afterwards, so
    // openPackageManifest has to check the file at the time it opens it.
    const auto package = packageOf(roots, process.pid());
    ASSERT_TRUE(package);
    ASSERT_EQ(::chown((deployed / "metadata").c_str(), Nobody, Nobody), 0);
    int error = 0;
    EXPECT_FALSE(openPackageManifest(*package, &error));
    EXPECT_EQ(error, EPERM);
    ASSERT_EQ(::chown((deployed / "metadata").c_str(), 0, 0), 0);
    fs::remove(deployed / "metadata");
    // The link leads to a regular file of root's inside the same deployment, so the target gives
    // no ground for refusal: the link itself must be refused.
    fs::create_symlink("files/share/instance", deployed / "metadata");
    EXPECT_FALSE(openPackageManifest(*package, &error));
    // The variable still held EPERM from the first refusal, so this also shows that the second
    // call set its own error.
    EXPECT_EQ(error, ELOOP);
}

// Snaps: a revision counts when it is a mount of its own and the image lies on it.
TEST(RunningPackage, SnapRevisions)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    VL::Test::TempDir dir;
    const fs::path snap = dir / "snap";
    const fs::path home = dir / "home";
    const fs::path userSnap = home / "mallory/snap";
    // The folders have to exist before anything can be mounted on them.
    for (const fs::path& revision : {snap / "hello/42", snap / "hello/43", userSnap / "hello/42"})
        fs::create_directories(revision);
    fs::create_symlink("42", snap / "hello/current");
    StoreAppRoots roots;
    roots.snap = {snap, userSnap};
    roots.profiles = home;

    // Revisions 42 and 43 get the same content from here, so the mount is what tells them apart.
    auto fill = [](const fs::path& revision) {
        fs::create_directories(revision / "bin");
        fs::create_directories(revision / "meta");
        fs::copy_file("/bin/sleep", revision / "bin/hello");
        VL::Test::writeFile(revision / "meta/snap.yaml", "name: hello\nversion: '1.0'\n");
    };
    // The two folders named here are mounted for the thread that runs the lambda; 43 is left out
    // on purpose. A non-empty result is the reason the mounts were not possible, and the test is
    // then skipped. A failing ASSERT inside leaves only the lambda, not the test.
    const std::string refused = VL::Test::onPrivateMountThread({snap / "hello/42", userSnap / "hello/42"}, [&] {
        // Filling must wait until the mounts are there, since a mount hides what its folder held
        // before.
        fill(snap / "hello/42");
        fill(userSnap / "hello/42");
        fill(snap / "hello/43");  // on the folder's own file system: nothing mounted there
        struct Case {
            const char* name;
            fs::path program;
            bool package;
        };
        // The user's revision is mounted just like the good one, so its refusal rests on lying
        // below roots.profiles.
        const Case cases[] = {
            {"the mounted revision", snap / "hello/42/bin/hello", true},
            {"a revision folder nothing is mounted on", snap / "hello/43/bin/hello", false},
            {"a Snap folder below the profiles", userSnap / "hello/42/bin/hello", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            VL::Test::ChildProcess process({c.program.string(), "30"});
            ASSERT_GT(process.pid(), 0);
            const auto package = packageOf(roots, process.pid());
            ASSERT_EQ(package.has_value(), c.package);
            if (!package) continue;
            EXPECT_EQ(package->name, "hello");
            // The folder is the revision's own, not the "current" link that leads to it.
            EXPECT_EQ(package->folder, snap / "hello/42");
            EXPECT_EQ(package->manifest, listedManifestOf(roots, snap / "hello/42")) << "the scanner's manifest";
            EXPECT_EQ(manifestText(*package), "name: hello\nversion: '1.0'\n");
        }
    });
    if (!refused.empty()) GTEST_SKIP() << "no mount namespace of our own (" << refused << ")";
}
