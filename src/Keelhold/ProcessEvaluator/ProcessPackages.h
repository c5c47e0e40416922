#pragma once
// Store-app packages of running processes: Flatpak applications and Snaps of the machine's own
// installations (Platform/StoreApps/RunningPackage.h says which claims are believed). A package
// process is judged by its package: the hash, path and NT path of the package's manifest, the
// file the scanner's inventory records for the package, so a rule on that hash applies to the
// package's processes. Linux packages have no signature file: the signature output stays
// closed and the package's signer is "not signed", never the signer of the image itself.
//
// A process's package claim counts only for an image that is the package's own file, so each
// query takes the descriptor of the image it is asked about along with the process.
#include "Keelhold/ProcessEvaluator/ProcessInfo.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/DeviceChannel/SharedHandle.h"
#include "Platform/StoreApps/RunningPackage.h"

#include <cstdint>
#include <optional>
#include <string>

namespace VL::ProcessProvider::Process {

// The package-identity buffer of the queries: empty until queryPackageId fills it.
using PackageId = std::optional<VL::Platform::RunningPackage>;

constexpr std::uint32_t ErrorInvalidHandle = 6;
constexpr std::uint32_t AppModelErrorNoPackage = 15700;

// 0 with the package in `packageId`; 15700 for an ordinary process; 6 without a process or
// an image.
std::uint32_t queryPackageId(PackageId& packageId, const ProcessHandlePtr& process, int imageFd);
// As queryPackageId, with the Windows form of the package's folder in `path`.
std::uint32_t queryPackagePath(PackageId& packageId, const ProcessHandlePtr& process, int imageFd,
                               std::wstring& path);
// True for a package process whose manifest could be opened: its Windows path and descriptor
// (the caller closes it); `signatureFd` stays -1. False, with both -1, otherwise.
bool getPackageManifestFiles(PackageId& packageId, const ProcessHandlePtr& process, int imageFd,
                             std::wstring& manifestPath, int& manifestFd, int& signatureFd);

}  // namespace VL::ProcessProvider::Process

namespace VL::ProcessEvaluator::ProcessManager {

// What a package process is judged by: its manifest's hash (empty when it cannot be hashed),
// NT path and path; its signer is "not signed".
struct PackageFacts {
    std::wstring hash;
    std::wstring ntPath;
    std::wstring path;
};

// A package process's facts (read below the process's own root); nullopt for an ordinary one.
std::optional<PackageFacts> readPackageFacts(const VL::ProcessProvider::Process::ProcessHandlePtr& process,
                                             const VL::Platform::SharedHandlePtr& image);
// The record of a package process becomes its package's.
void applyPackageFacts(const PackageFacts& package, ProcessInfo& record);
// Both: an ordinary process's record stays as it is.
void applyPackageFacts(const VL::ProcessProvider::Process::ProcessHandlePtr& process,
                       const VL::Platform::SharedHandlePtr& image, ProcessInfo& record);

}  // namespace VL::ProcessEvaluator::ProcessManager
