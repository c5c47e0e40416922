#pragma once
// Removing what lies inside a folder that someone else may shape while we work: root removing
// a folder inside a user's home. Every step is relative to an open folder descriptor, so a
// link, or a folder renamed or replaced meanwhile, never leads the removal out of the tree:
// folders are opened one component at a time with O_DIRECTORY | O_NOFOLLOW, entries are
// deleted with unlinkat (a link is deleted itself, never what it points to), and nothing on
// another file system than the tree's top is entered or deleted: such an entry is an error
// (EXDEV), which fails the call, so a mount point inside the tree is left as it is.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/File/Directory.h"

namespace VL::Platform {

// One file-system error met on the way: where, and the errno value.
struct TreeError {
    std::filesystem::path path;
    int error = 0;
};

// A folder opened below a base, with its parent kept open so the folder can be removed by name.
struct OpenedFolder {
    Directory parent;
    Directory folder;
    std::string name;        // the folder's name in `parent`
    std::uint64_t device = 0;  // the file system of the base: nothing on another one is touched
    std::filesystem::path failedAt;  // on failure: the level that could not be opened
};

// Opens base/parts[0]/parts[1]/... one component at a time: the base as given (links in its
// own path are followed), every part with O_DIRECTORY | O_NOFOLLOW. Each level must lie on the
// base's file system. Invalid folder, `failedAt` and `error` set on failure: ENOENT a level is
// missing, ELOOP a part is a link (never followed), ENOTDIR a part is something else than a
// folder, EXDEV a part on another file system, EINVAL no parts or a part that is not one plain
// name (failedAt empty), any other errno as opening the level gave it (EACCES, EIO).
OpenedFolder openFolderBeneath(const std::filesystem::path& base, const std::vector<std::string>& parts,
                               int* error = nullptr);

struct EmptyingReport {
    bool ok = true;                      // no error while listing, examining or entering
    std::filesystem::path lastFile;      // the last non-folder entry deleted (or tried)
    std::vector<TreeError> errors;       // in the order met
};

// Deletes every non-folder entry of the tree below `folder` (shown as `shownPath` in the
// report); subfolders are emptied and kept. A delete that fails is not an error (the removal
// of the emptied tree reports what is left); a folder that cannot be listed or entered, an
// entry that cannot be examined and an entry on another file system than `device` are.
EmptyingReport emptyFolderTree(const Directory& folder, std::uint64_t device, const std::filesystem::path& shownPath);

// Removes the folder `name` of `parent` with everything below it, on `device` only. False with
// `error` set to the first failure (ENOTEMPTY when something could not be deleted, EXDEV for a
// mount point below it); what could be deleted is deleted.
bool removeFolderTree(const Directory& parent, const std::string& name, std::uint64_t device, int* error = nullptr);

}  // namespace VL::Platform
