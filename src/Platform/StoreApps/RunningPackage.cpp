#include "Platform/StoreApps/RunningPackage.h"

#include "Platform/File/OpenFile.h"
#include "Platform/File/ReadConfigFile.h"
#include "Platform/File/UntrustedOpen.h"
#include "Platform/Process/ProcessFacts.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace VL::Platform {

namespace {

// A /.flatpak-info holds a few hundred bytes.
constexpr std::size_t MaxInstanceBytes = 64 * 1024;

struct CheckedFolder {
    UniqueFd fd;
    struct stat info {};
};

void setError(int* error, int value)
{
    if (error) *error = value;
}

// What the user cannot write: root's (or the agent's own user's), writable by no one else.
bool machineOwned(const struct stat& info)
{
    return isTrusted(info, FileTrust::RootOrSelf);
}

// One path component that came from outside the agent.
bool plainName(const std::string& name)
{
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::optional<CheckedFolder> checkedChild(int dirFd, const std::string& name, int* error = nullptr)
{
    if (!plainName(name)) {
        setError(error, EINVAL);
        return std::nullopt;
    }
    UntrustedFile opened = openUntrusted(name, O_DIRECTORY, dirFd);
    if (opened.kind != OpenedKind::Directory) {
        setError(error, opened.kind == OpenedKind::Failed ? opened.error : ENOTDIR);
        return std::nullopt;
    }
    if (!machineOwned(opened.info)) {
        setError(error, EPERM);
        return std::nullopt;
    }
    return CheckedFolder{std::move(opened.fd), opened.info};
}

// The folders `parts` (at least one) below an open folder, each checked.
std::optional<CheckedFolder> walk(int dirFd, const std::vector<std::string>& parts, int* error = nullptr)
{
    std::optional<CheckedFolder> current;
    for (const auto& part : parts) {
        current = checkedChild(current ? current->fd.get() : dirFd, part, error);
        if (!current) return std::nullopt;
    }
    return current;
}

// A system installation's root as configured: the administrator's machine folder, which may
// well be reached through a link (such as /snap on some systems).
std::optional<CheckedFolder> systemRoot(const StoreAppRoots& roots, const std::filesystem::path& root)
{
    if (root.empty() || isUserInstallation(roots, root)) return std::nullopt;
    UniqueFd fd = openFile(root, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || !machineOwned(info)) return std::nullopt;
    return CheckedFolder{std::move(fd), info};
}

// The components of `path` below `folder`, each a plain name; empty when it does not lie there.
std::vector<std::string> partsBelow(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    const auto below = path.lexically_normal().lexically_relative(folder.lexically_normal());
    if (below.empty() || below == "." || *below.begin() == "..") return {};
    std::vector<std::string> parts;
    for (const auto& part : below) {
        if (!plainName(part.string())) return {};
        parts.push_back(part.string());
    }
    return parts;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<FlatpakInstance> readInstance(pid_t pid)
{
    // The process's root as its own mount namespace has it: following this magic link is the point.
    const UniqueFd root = openFile("/proc/" + std::to_string(pid) + "/root", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!root) return std::nullopt;
    const UntrustedFile info = openUntrusted(".flatpak-info", 0, root.get());
    if (!info.regular()) return std::nullopt;
    const auto text = readUpTo(info.fd.get(), MaxInstanceBytes);
    if (!text) return std::nullopt;
    FlatpakInstance instance = flatpakInstance(*text);
    for (const std::string* field : {&instance.application, &instance.arch, &instance.branch, &instance.commit})
        if (!plainName(*field)) return std::nullopt;
    return instance;
}

std::optional<RunningPackage> flatpakPackage(const StoreAppRoots& roots, pid_t pid, const std::vector<std::string>& belowApp,
                                             const struct stat& image)
{
    const auto instance = readInstance(pid);
    if (!instance) return std::nullopt;
    const std::vector<std::string> deployment{"app", instance->application, instance->arch, instance->branch,
                                              instance->commit};
    std::vector<std::string> folders{"files"};
    folders.insert(folders.end(), belowApp.begin(), belowApp.end() - 1);
    for (const auto& root : roots.flatpak) {
        const auto base = systemRoot(roots, root);
        if (!base) continue;
        auto deployed = walk(base->fd.get(), deployment);
        if (!deployed) continue;
        const auto folder = walk(deployed->fd.get(), folders);
        if (!folder) continue;
        const UntrustedFile file = openUntrusted(belowApp.back(), 0, folder->fd.get());
        if (!file.regular() || !machineOwned(file.info) || !sameFile(file.info, image)) continue;
        RunningPackage package;
        package.name = instance->application;
        package.folder = root / "app" / instance->application / instance->arch / instance->branch / instance->commit;
        package.manifest = package.folder / "metadata";
        package.folderFd = std::move(deployed->fd);
        return package;
    }
    return std::nullopt;
}

// Most machines have neither store: a look at the roots spares every start the image's path.
bool anyRootThere(const StoreAppRoots& roots)
{
    std::error_code error;
    for (const auto* list : {&roots.flatpak, &roots.snap})
        for (const auto& root : *list)
            if (std::filesystem::exists(std::filesystem::symlink_status(root, error))) return true;
    return false;
}

std::optional<RunningPackage> snapPackage(const StoreAppRoots& roots, const std::filesystem::path& imagePath,
                                          const struct stat& image)
{
    for (const auto& root : roots.snap) {
        std::vector<std::string> parts = partsBelow(imagePath, root);
        // A Snap folder reached through a link names the image by the link's target. Nothing
        // lies below a root that is not there (most machines): one lstat instead of a walk.
        std::error_code error;
        if (parts.empty() && std::filesystem::exists(std::filesystem::symlink_status(root, error)))
            parts = partsBelow(imagePath, std::filesystem::weakly_canonical(root, error));
        if (parts.size() < 3) continue;
        const auto base = systemRoot(roots, root);
        if (!base) continue;
        const auto name = checkedChild(base->fd.get(), parts[0]);
        if (!name) continue;
        auto revision = checkedChild(name->fd.get(), parts[1]);
        // The revision is a mount of its own (the Snap's squashfs), and the image lies on it.
        if (!revision || revision->info.st_dev == name->info.st_dev || revision->info.st_dev != image.st_dev) continue;
        RunningPackage package;
        package.name = parts[0];
        package.folder = root / parts[0] / parts[1];
        package.manifest = package.folder / "meta" / "snap.yaml";
        package.folderFd = std::move(revision->fd);
        return package;
    }
    return std::nullopt;
}

}  // namespace

std::optional<RunningPackage> runningPackage(const StoreAppRoots& roots, pid_t pid, int imageFd)
{
    struct stat image {};
    if (pid <= 0 || imageFd < 0 || !anyRootThere(roots) || ::fstat(imageFd, &image) != 0 || !S_ISREG(image.st_mode) ||
        !machineOwned(image))
        return std::nullopt;
    // The kernel's name of the image: inside a Flatpak sandbox the path below its /app.
    const auto path = ProcessFacts::descriptorPath(imageFd);
    if (!path || !path->is_absolute()) return std::nullopt;
    if (const auto belowApp = partsBelow(*path, "/app"); !belowApp.empty())
        if (auto package = flatpakPackage(roots, pid, belowApp, image)) return package;
    return snapPackage(roots, *path, image);
}

UniqueFd openPackageManifest(const RunningPackage& package, int* error)
{
    std::vector<std::string> parts = partsBelow(package.manifest, package.folder);
    if (parts.empty() || !package.folderFd) {
        setError(error, EINVAL);
        return {};
    }
    const std::string name = parts.back();
    parts.pop_back();
    std::optional<CheckedFolder> folder;
    if (!parts.empty()) {
        folder = walk(package.folderFd.get(), parts, error);
        if (!folder) return {};
    }
    UntrustedFile file = openUntrusted(name, 0, folder ? folder->fd.get() : package.folderFd.get());
    if (!file.regular()) {
        setError(error, file.kind == OpenedKind::Failed ? file.error : EINVAL);
        return {};
    }
    if (!machineOwned(file.info)) {
        setError(error, EPERM);
        return {};
    }
    setError(error, 0);
    return std::move(file.fd);
}

FlatpakInstance flatpakInstance(const std::string& keyFile)
{
    FlatpakInstance instance;
    instance.application = keyFileValue(keyFile, "Application", "name");
    instance.arch = keyFileValue(keyFile, "Instance", "arch");
    instance.branch = keyFileValue(keyFile, "Instance", "branch");
    instance.commit = keyFileValue(keyFile, "Instance", "app-commit");
    return instance;
}

}  // namespace VL::Platform
