#pragma once
// Which installed store package an image that a process runs belongs to. A process's claim is
// believed only where its user could not have made it up:
//   Flatpak  the process's own /.flatpak-info (read through /proc/<pid>/root) names the
//            application, arch, branch and commit; <root>/app/<id>/<arch>/<branch>/<commit> is
//            a deployment of a system installation, and the image is that deployment's file
//            files/<path below /app> itself (same device and inode). A user can give a process
//            any /.flatpak-info in a mount namespace of their own, never that inode.
//   Snap     the image lies below <snap folder>/<name>/<revision>, that folder is a mount point
//            of its own, and the image's device is that mount's.
// A system installation is a root of StoreAppRoots that is not a user's own (below the
// profiles folder), and every folder from the root to the deployment, the image and the
// manifest belong to root (or to the agent's own user) and are writable by no one else.
// Anything else (a user's installation, a forged /.flatpak-info, a copy of a package's files,
// a revision folder nothing is mounted on) leaves the process an ordinary one.
//
// Folder and manifest are named exactly as listInstalledPackages names them, so the scanner's
// inventory and the evaluation of the package's processes speak of the same file.
#include "Platform/File/UniqueFd.h"
#include "Platform/StoreApps/StoreApps.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace VL::Platform {

struct RunningPackage {
    std::string name;                // Flatpak application id, Snap name
    std::filesystem::path folder;    // the deployment folder
    std::filesystem::path manifest;  // the file that stands for the package
    UniqueFd folderFd;               // the deployment folder, from the checked walk
};

// The package of the image that `imageFd` holds open, run by process `pid`; nullopt for an
// ordinary process. The caller holding the process open checks afterwards that it still runs
// (a pid can be reused).
std::optional<RunningPackage> runningPackage(const StoreAppRoots& roots, pid_t pid, int imageFd);

// Opens the package's manifest below its checked folder, no link followed; empty (error set
// to errno, EPERM for a file someone else may write) when it cannot be had.
UniqueFd openPackageManifest(const RunningPackage& package, int* error = nullptr);

// The instance facts of a /.flatpak-info text.
struct FlatpakInstance {
    std::string application;  // [Application] name
    std::string arch;         // [Instance] arch
    std::string branch;       // [Instance] branch
    std::string commit;       // [Instance] app-commit
};
FlatpakInstance flatpakInstance(const std::string& keyFile);

}  // namespace VL::Platform
