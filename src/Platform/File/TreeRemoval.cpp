/*
 * Walks folder trees depth first through open descriptors, in two passes that callers may combine:
 * one deletes the non-folder entries and keeps the folders, the other deletes everything and then
 * the folder itself. Both list a level, examine each entry by name relative to that level, and
 * enter subfolders through `enterChild`, which compares the device again on what was really
 * opened. An error on one entry is recorded and the walk goes on with the next; an entry that has
 * vanished meanwhile counts as done. The opening function supplies the parent, name and device
 * that the removal needs.
 */
#include "Platform/File/TreeRemoval.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace VL::Platform {

namespace {

// Deeper trees than this are refused (ELOOP) rather than walked with one descriptor per level.
constexpr int kMaxDepth = 256;

void setError(int* error, int value)
{
    if (error) *error = value;
}

// Refusing empty names, dots and slashes keeps each openat or unlinkat to one step down: ".."
// would climb out of the parent, and "a/b" would pass a level without its own link and device
// check.
bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The child folder `name` of `parent`, only when it is a folder on `device` (EXDEV when not).
// The device is checked on the opened folder itself, so a swap after an earlier fstatat cannot
// lead onto another file system.
Directory enterChild(const Directory& parent, const std::string& name, std::uint64_t device, int* error)
{
    Directory child = parent.openChild(name, error);
    if (!child.valid()) return {};
    const auto status = statusOf(child.fd(), error);
    if (!status) return {};
    if (status->device != device) {
        setError(error, EXDEV);
        return {};
    }
    return child;
}

int unlinkRetrying(int dirFd, const std::string& name, int flags)
{
    int rc;
    do {
        rc = ::unlinkat(dirFd, name.c_str(), flags);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// Recursion passes one `report` down, so errors and `lastFile` from all levels end up in the same
// place. `shown` only builds the paths for the report; file access goes through `folder`.
void emptyLevel(Directory& folder, std::uint64_t device, const std::filesystem::path& shown, int depth,
                EmptyingReport& report)
{
    const auto fail = [&](const std::filesystem::path& where, int error) {
        report.ok = false;
        report.errors.push_back({where, error});
    };
    // The top is depth 0, so levels 0 to 256 are walked and a folder at 257 is reported without
    // being listed.
    if (depth > kMaxDepth) {
        fail(shown, ELOOP);
        return;
    }
    for (;;) {
        std::string name;
        int error = 0;
        if (!folder.next(name, &error)) {
            if (error != 0) fail(shown, error);
            return;
        }
        const std::filesystem::path where = shown / name;
        const auto status = statusAt(folder.fd(), name, &error);
        if (!status) {
            if (error != ENOENT) fail(where, error);  // gone meanwhile: nothing left to delete
            continue;
        }
        if (status->device != device) {
            fail(where, EXDEV);
            continue;
        }
        if (status->kind == FileStatus::Kind::Directory) {
            Directory child = enterChild(folder, name, device, &error);
            if (!child.valid()) {
                if (error != ENOENT) fail(where, error);
                continue;
            }
            emptyLevel(child, device, where, depth + 1, report);
            continue;
        }
        // The result of the delete is dropped on purpose: a file that stays makes the later rmdir
        // of its folder fail, and the error shows there.
        report.lastFile = where;
        (void)unlinkRetrying(folder.fd(), name, 0);
    }
}

// Deletes everything below `folder`; the first error in `first`.
void removeBelow(Directory& folder, std::uint64_t device, int depth, int& first)
{
    // Keeps the earliest error, since later ones are often only its consequence, such as ENOTEMPTY
    // on each folder above a file that could not be deleted.
    const auto note = [&](int error) {
        if (first == 0) first = error;
    };
    if (depth > kMaxDepth) {
        note(ELOOP);
        return;
    }
    for (;;) {
        std::string name;
        int error = 0;
        if (!folder.next(name, &error)) {
            if (error != 0) note(error);
            return;
        }
        const auto status = statusAt(folder.fd(), name, &error);
        if (!status) {
            if (error != ENOENT) note(error);
            continue;
        }
        if (status->device != device) {
            note(EXDEV);
            continue;
        }
        if (status->kind == FileStatus::Kind::Directory) {
            Directory child = enterChild(folder, name, device, &error);
            if (!child.valid()) {
                if (error != ENOENT) note(error);
                continue;
            }
            removeBelow(child, device, depth + 1, first);
            // Tried even when something below failed. The rmdir then gives ENOTEMPTY, which `note`
            // drops because the cause is already in `first`.
            error = unlinkRetrying(folder.fd(), name, AT_REMOVEDIR);
        } else {
            error = unlinkRetrying(folder.fd(), name, 0);
        }
        if (error != 0 && error != ENOENT) note(error);
    }
}

}  // namespace

OpenedFolder openFolderBeneath(const std::filesystem::path& base, const std::vector<std::string>& parts, int* error)
{
    OpenedFolder out;
    if (parts.empty()) {
        setError(error, EINVAL);
        return out;
    }
    // All parts are checked before the base is opened, so a bad name late in the list fails with
    // nothing opened and `failedAt` empty.
    for (const std::string& part : parts) {
        if (!plainName(part)) {
            setError(error, EINVAL);
            return out;
        }
    }
    Directory current = Directory::open(base, error);
    const auto top = current.valid() ? statusOf(current.fd(), error) : std::nullopt;
    if (!top) {
        out.failedAt = base;
        return out;
    }
    // Taken from the opened base and compared at each level below, so the whole chain lies on one
    // file system.
    out.device = top->device;
    std::filesystem::path reached = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        reached /= parts[i];
        int failure = 0;
        Directory child = enterChild(current, parts[i], out.device, &failure);
        if (!child.valid()) {
            // O_NOFOLLOW | O_DIRECTORY reports a link as no folder: tell the two apart.
            if (failure == ENOTDIR || failure == ELOOP) {
                const auto what = statusAt(current.fd(), parts[i]);
                failure = what && what->kind == FileStatus::Kind::Symlink ? ELOOP : ENOTDIR;
            }
            setError(error, failure);
            // A fresh result, so the caller gets neither a descriptor nor the device of a chain
            // that was only partly opened.
            OpenedFolder failed;
            failed.failedAt = reached;
            return failed;
        }
        // The last step keeps both ends. With parts "a" and "b", the first turn makes a the
        // current folder, the second stores a as `parent`, b as `folder` and "b" as `name`.
        if (i + 1 == parts.size()) {
            out.parent = std::move(current);
            out.folder = std::move(child);
            out.name = parts[i];
        } else {
            current = std::move(child);
        }
    }
    setError(error, 0);
    return out;
}

EmptyingReport emptyFolderTree(const Directory& folder, std::uint64_t device, const std::filesystem::path& shownPath)
{
    EmptyingReport report;
    if (!folder.valid()) {
        report.ok = false;
        report.errors.push_back({shownPath, EBADF});
        return report;
    }
    // Listing starts from the beginning even when the folder was read before.
    int error = 0;
    Directory again = folder.openChild(".", &error);
    if (!again.valid()) {
        report.ok = false;
        report.errors.push_back({shownPath, error});
        return report;
    }
    emptyLevel(again, device, shownPath, 0, report);
    return report;
}

bool removeFolderTree(const Directory& parent, const std::string& name, std::uint64_t device, int* error)
{
    if (!parent.valid() || !plainName(name)) {
        setError(error, EINVAL);
        return false;
    }
    int first = 0;
    Directory folder = enterChild(parent, name, device, &first);
    if (!folder.valid()) {
        setError(error, first);
        return false;
    }
    removeBelow(folder, device, 0, first);
    // The folder itself goes last, and only when nothing below failed; otherwise the first error
    // is returned and the folder stays.
    if (first == 0) first = unlinkRetrying(parent.fd(), name, AT_REMOVEDIR);
    setError(error, first);
    return first == 0;
}

}  // namespace VL::Platform
