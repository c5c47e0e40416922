/*
 * Finds the store-app package behind a running process and puts the facts of its manifest into the
 * process record. The queries build on each other: queryPackageId identifies the package,
 * queryPackagePath adds its folder, getPackageManifestFiles opens the manifest and
 * readPackageFacts hashes it. When no package or no manifest is found, the record stays as it was.
 */
#include "Keelhold/ProcessEvaluator/ProcessPackages.h"

#include "Platform/Drives/DriveMap.h"
#include "Platform/File/UniqueFd.h"

namespace VL::ProcessProvider::Process {

std::uint32_t queryPackageId(PackageId& packageId, const ProcessHandlePtr& process, int imageFd)
{
    // Cleared first, so that no failure leaves a package from an earlier call in the buffer; a
    // result of 0 means that it is filled and may be dereferenced.
    packageId.reset();
    if (!process || imageFd < 0) return ErrorInvalidHandle;
    const auto roots = VL::Platform::StoreAppRoots::fromEnvironment(VL::Platform::StoreAppRoots::Users::Left);
    auto package = VL::Platform::runningPackage(roots, process->pid(), imageFd);
    // The pid names the handle's process only while that process lives.
    if (!package || !process->isAlive()) return AppModelErrorNoPackage;
    packageId = std::move(package);
    return 0;
}

std::uint32_t queryPackagePath(PackageId& packageId, const ProcessHandlePtr& process, int imageFd,
                               std::wstring& path)
{
    const std::uint32_t code = queryPackageId(packageId, process, imageFd);
    if (code != 0) return code;
    path = VL::Platform::DriveMap::windowsFormOrText(packageId->folder);
    return 0;
}

bool getPackageManifestFiles(PackageId& packageId, const ProcessHandlePtr& process, int imageFd,
                             std::wstring& manifestPath, int& manifestFd, int& signatureFd)
{
    // Both are set before the first return, so a caller never mistakes an old number for an open
    // descriptor.
    manifestFd = -1;
    signatureFd = -1;
    std::wstring folder;
    if (queryPackagePath(packageId, process, imageFd, folder) != 0) return false;
    VL::Platform::UniqueFd manifest = VL::Platform::openPackageManifest(*packageId);
    if (!manifest) return false;
    manifestPath = VL::Platform::DriveMap::windowsFormOrText(packageId->manifest);
    // Ownership passes to the caller here; without the release the descriptor would be closed on
    // return and the caller would hold a dead number.
    manifestFd = manifest.release();
    return true;
}

}  // namespace VL::ProcessProvider::Process

namespace VL::ProcessEvaluator::ProcessManager {

namespace Process = VL::ProcessProvider::Process;

std::optional<PackageFacts> readPackageFacts(const Process::ProcessHandlePtr& process,
                                             const VL::Platform::SharedHandlePtr& image)
{
    if (!image) return std::nullopt;
    Process::PackageId package;
    std::wstring manifestPath;
    int manifestFd = -1;
    int signatureFd = -1;
    // Starts as false, so if the callback below does not run, the process is treated as an
    // ordinary one.
    bool isPackage = false;
    image->use([&](int fd) {
        isPackage = Process::getPackageManifestFiles(package, process, fd, manifestPath, manifestFd, signatureFd);
        return 0u;
    });
    if (!isPackage) return std::nullopt;
    // Takes over the raw descriptor at once, so that it is closed on each way out from here.
    const VL::Platform::UniqueFd manifest(manifestFd);
    PackageFacts facts;
    std::string hash;
    // A manifest that cannot be hashed still yields facts, with an empty hash. The record then
    // loses the image's hash, and the image is not judged in the package's place.
    if (Process::hashFileContents(manifest.get(), hash) >= 0) facts.hash.assign(hash.begin(), hash.end());
    facts.ntPath = Process::GetNtPathFromHandle(manifest.get());
    facts.path = manifestPath;
    return facts;
}

// Only the facts about the file change; pid, owner and command line remain those of the running
// process.
void applyPackageFacts(const PackageFacts& package, ProcessInfo& record)
{
    // No signature file to check: the package is unsigned, whoever signed the image.
    record.signer = SignerInfo{};
    record.hash = package.hash;
    record.ntPath = package.ntPath;
    record.path = package.path;
}

void applyPackageFacts(const Process::ProcessHandlePtr& process, const VL::Platform::SharedHandlePtr& image,
                       ProcessInfo& record)
{
    if (const auto package = readPackageFacts(process, image)) applyPackageFacts(*package, record);
}

}  // namespace VL::ProcessEvaluator::ProcessManager
