/*
 * Builds a throwaway Flatpak deployment around a copy of sleep and runs that program twice, once
 * inside a sandbox that names the deployment and once as a plain process. The first test asks the
 * package queries about both processes and checks the folder, manifest and descriptors they
 * return. The second sends both through the evaluation and compares the verdict and the recorded
 * line. Both need root and skip without it.
 */
#include "EvaluationFixture.h"
#include "Platform/Process/ChildProcess.h"

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessEvaluator/ProcessPackages.h"
#include "Platform/Drives/DriveMap.h"
#include "Platform/File/UntrustedOpen.h"
#include "support/FileText.h"
#include "support/PackageProcesses.h"

#include <gtest/gtest.h>

#include <unistd.h>

using VL::ProcessProvider::ProcessEvent;
using VL::Test::hashOf;
using VL::Test::ntPath;
namespace Process = VL::ProcessProvider::Process;
namespace fs = std::filesystem;

namespace {

const std::string Metadata = "[Application]\nname=org.example.Viewer\n";

// A system Flatpak installation with one deployed application, the agent's only one
// (VL_FLATPAK_DIRS).
class Installation {
public:
    Installation()
    {
        fs::create_directories(folder / "files/bin");
        VL::Test::writeFile(folder / "metadata", Metadata);
        fs::copy_file("/bin/sleep", folder / "files/bin/viewer");
        // The link target is relative to the link's own folder, so active in .../x86_64/stable
        // resolves to .../stable/c0ffee, which is the deployment folder itself.
        fs::create_symlink("c0ffee", folder.parent_path() / "active");
    }

    // Runs the application's program in a sandbox naming its deployment.
    std::unique_ptr<VL::Test::SandboxProcess> start() const
    {
        // The instance section has to agree with the folder's path: x86_64, stable and c0ffee are
        // its last three components. Change them together, or the sandbox names a deployment that
        // does not exist.
        const VL::Test::SandboxInfo info{VL::Test::SandboxInfo::Kind::File,
                                         Metadata + "[Instance]\napp-commit=c0ffee\narch=x86_64\nbranch=stable\n"};
        return std::make_unique<VL::Test::SandboxProcess>(folder / "files", info, "bin/viewer",
                                                          std::vector<std::string>{"30"});
    }

    // Declaration order matters: root is built from dir, folder from root, and the variable from
    // root's text. Destruction runs backwards, so the variable's scope ends before the temporary
    // folder goes.
    VL::Test::TempDir dir;
    fs::path root = dir / "flatpak";
    fs::path folder = root / "app/org.example.Viewer/x86_64/stable/c0ffee";
    VL::Test::ScopedEnv roots{"VL_FLATPAK_DIRS", root.c_str()};
};

// Reads from offset 0 without using or moving the descriptor's position, whatever was read through
// it before. At most 4096 bytes come back; an error or an empty file gives an empty string.
std::string readAll(int fd)
{
    std::string text(4096, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

}  // namespace

TEST(ProcessPackages, QueriesOfAPackageProcessAndOfAnOrdinaryOne)
{
    if (::geteuid() != 0) GTEST_SKIP() << "sandboxes need root (mount namespaces)";
    VL::Test::PrivateRoot root;
    Installation installation;
    const auto app = installation.start();
    ASSERT_GT(app->pid(), 0) << app->error();
    // The same file run outside any sandbox.
    VL::Test::ChildProcess host({(installation.folder / "files/bin/viewer").string(), "30"});
    ASSERT_GT(host.pid(), 0);

    for (const auto& [name, pid, isPackage] : {std::tuple("package process", app->pid(), true),
                                                std::tuple("ordinary process", host.pid(), false)}) {
        SCOPED_TRACE(name);
        const auto process = VL::Platform::ProcessHandle::open(pid);
        const VL::Platform::UntrustedFile image = VL::Platform::openProcessImage(pid);
        ASSERT_TRUE(process && image.regular());
        Process::PackageId package;
        std::wstring folder;
        EXPECT_EQ(Process::queryPackagePath(package, process, image.fd.get(), folder),
                  isPackage ? 0u : Process::AppModelErrorNoPackage);
        std::wstring manifest;
        int manifestFd = -1;
        // Starts at a value other than -1, so the check below proves that the call resets it, for
        // the ordinary process as well.
        int signatureFd = 7;
        EXPECT_EQ(Process::getPackageManifestFiles(package, process, image.fd.get(), manifest, manifestFd, signatureFd),
                  isPackage);
        EXPECT_EQ(signatureFd, -1) << "no signature file on Linux";
        if (!isPackage) {
            EXPECT_EQ(manifestFd, -1);
            continue;
        }
        EXPECT_EQ(folder, VL::Platform::DriveMap::windowsFormOrText(installation.folder));
        EXPECT_EQ(manifest, VL::Platform::DriveMap::windowsFormOrText(installation.folder / "metadata"));
        ASSERT_GE(manifestFd, 0);
        // The sandbox's own info begins with the same text but goes on with an instance section,
        // so full equality shows that the descriptor is the deployment's metadata. The test closes
        // it afterwards.
        EXPECT_EQ(readAll(manifestFd), Metadata);
        ::close(manifestFd);
    }

    Process::PackageId package;
    const auto process = VL::Platform::ProcessHandle::open(app->pid());
    // Each call has one bad argument: first a null process with a descriptor that is not negative,
    // then a valid process with descriptor -1.
    EXPECT_EQ(Process::queryPackageId(package, nullptr, 0), Process::ErrorInvalidHandle);
    EXPECT_EQ(Process::queryPackageId(package, process, -1), Process::ErrorInvalidHandle);
}

// A rule on the hash the inventory reports for the package (its manifest's) decides for the
// package's processes; the package is unsigned whoever signed its program, and the same
// program outside the sandbox is judged by its own image.
TEST(ProcessPackages, APackageProcessIsJudgedByItsManifest)
{
    if (::geteuid() != 0) GTEST_SKIP() << "sandboxes need root (mount namespaces)";
    VL::Test::TestStores stores;
    Installation installation;
    auto system = VL::Test::TestStores::systemUser();
    const std::int64_t id = stores.addUser(system);
    const std::wstring manifestHash = hashOf(installation.folder / "metadata");
    stores.addHashRule(id, system.UserUUID, L"rule-deny-viewer-package", VL::Test::En::PolicyRuleType::DenyExecution,
                       VL::Test::En::ExtendedTrust::Undefined, manifestHash);
    const fs::path program = installation.folder / "files/bin/viewer";
    const std::wstring imageHash = hashOf(program);
    SignerInfo signer;
    signer.subject = L"C=DE, S=, L=, O=Image Maker, OU=, CN=Image Maker";
    signer.description = L"Issuer: C=DE, S=, L=, O=Image Root, OU=, CN=Image Root //// Subject: " + signer.subject;
    signer.status = 1;
    signer.isTrusted = true;
    // The cache is keyed by content hash, so this signer belongs to both processes' program
    // without a real signature. It must be planted before the events are judged. The ordinary case
    // then records it, while the package case must still record an empty signature.
    Process::cacheSignerInfo(std::string(imageHash.begin(), imageHash.end()), signer);

    const auto app = installation.start();
    ASSERT_GT(app->pid(), 0) << app->error();
    VL::Test::ChildProcess host({program.string(), "30"});
    ASSERT_GT(host.pid(), 0);
    struct Case {
        const char* name;
        pid_t pid;
        fs::path kernelPath;  // the image's name as the driver reports it
        bool block;
        std::wstring path, hash, signature;
    };
    // Both rows run the same bytes. The first is blocked because the rule holds the manifest's
    // hash, and its recorded path is the metadata file on the host rather than /app/bin/viewer.
    // The second has the image's hash, which no rule names, so it is allowed.
    const Case cases[] = {
        {"package process", app->pid(), "/app/bin/viewer", true,
         VL::Platform::DriveMap::windowsFormOrText(installation.folder / "metadata"), manifestHash, L""},
        {"ordinary process", host.pid(), program, false, VL::Platform::DriveMap::windowsFormOrText(program), imageHash,
         signer.description},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VL::Test::LogLines log;
        ProcessEvent e;
        e.processId = static_cast<std::uint64_t>(c.pid);
        VL::Platform::UntrustedFile image = VL::Platform::openProcessImage(c.pid);
        ASSERT_TRUE(image.regular());
        // release() hands the descriptor over to the event's handle; with get() both owners would
        // close it. The regular-file check has to come before this.
        e.fileHandle = VL::Platform::SharedHandle::adopt(image.fd.release());
        e.userToken = VL::Platform::Token::ofProcess(c.pid);
        e.processHandle = VL::Platform::ProcessHandle::open(c.pid);
        e.imagePath = ntPath(c.kernelPath);
        e.fromDriver = true;
        const VL::Test::Answered answered = VL::Test::judgeNow(e);
        EXPECT_EQ(answered.calls, 1);
        EXPECT_EQ(answered.blocked, c.block);
        // The semicolon ends the number, so a search for PID 12 does not also find the line of PID
        // 123.
        const auto recorded = log.matching(L"ProcessInfo: PID=" + std::to_wstring(c.pid) + L";");
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_NE(recorded[0].find(L"Path=\"" + c.path + L"\"; Hash=\"" + c.hash + L"\"; Signature=\"" + c.signature +
                                   L"\"."),
                  std::wstring::npos)
            << recorded[0];
    }
}
