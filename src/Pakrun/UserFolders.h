#pragma once
// "-r": removes the agent's per-user data folder (<home>/.config/Corvane/VlAgent) of every user
// profile. It runs as root inside homes that their users shape, so the folder is reached from
// the home one level at a time without following a link (a link at any level is named on the
// error stream and left alone, which is no failure), and its contents are deleted relative to
// open folders, never across a link and never on another file system (see
// Platform/File/TreeRemoval.h). Only a level that does not exist (or is no folder) means
// nothing to remove; a level that cannot be opened otherwise (EACCES on a root-squashed home,
// EIO) fails the attempt like a file that cannot be removed.
//
// On Linux the profiles are the accounts with a home below VL_PROFILES_DIR; there is no
// all-users profile with a per-user folder of its own, so none is added.
#include <filesystem>
#include <ostream>
#include <vector>

#include "Pakrun/Timings.h"

namespace VL::Pakrun {

// The homes of the profiles, in account-database order.
std::vector<std::filesystem::path> collectProfileHomes();

// For each home in order: waits folderPause; when the per-user folder exists, tries up to
// `attempts` times to empty it (waiting attemptPause after each failed try) and, once emptied,
// removes it ("rmDir error: " and the reason on `errors` when that fails, which does not count
// as a failure). A failed try writes each error (its text, then its number, one line each) and
// the message naming the last file to `errors`. 1627 when a folder could not be emptied in any
// attempt, else 0.
int removeUserDataFolders(const std::vector<std::filesystem::path>& homes, const RemovalTiming& timing,
                          std::ostream& errors);

}  // namespace VL::Pakrun
