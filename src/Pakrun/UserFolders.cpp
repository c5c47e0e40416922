/*
 * Empties and removes one fixed folder below each home, with a pause before each home and repeated
 * attempts when emptying fails. Each attempt opens the folder level by level from the home, then
 * empties it through the open folder and removes it by name from its open parent. A home that
 * fails does not stop the ones after it; it only decides the final result.
 */
#include "Pakrun/UserFolders.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "Pakrun/ExitCodes.h"
#include "Platform/Accounts/Profiles.h"
#include "Platform/Accounts/UserDataFolder.h"
#include "Platform/File/TreeRemoval.h"

namespace VL::Pakrun {

namespace {

std::string errorText(int error)
{
    return std::system_category().message(error);
}

// Writes two lines for each error, the text and then the number, followed by one closing message
// that names the last file even when the report holds several errors.
void reportFailedAttempt(const VL::Platform::EmptyingReport& report, std::ostream& errors)
{
    for (const VL::Platform::TreeError& e : report.errors) {
        errors << errorText(e.error) << " [" << e.path.string() << "]" << std::endl;
        errors << e.error << std::endl;
    }
    errors << "Failure: Installer is not allowed to remove the file (" << report.lastFile.string()
           << "). Be sure that the file is not locked by another process. Try the uninstallation again after "
              "resolving the issue."
           << std::endl;
}

}  // namespace

std::vector<std::filesystem::path> collectProfileHomes()
{
    std::vector<std::filesystem::path> homes;
    for (const VL::Platform::Profile& profile : VL::Platform::listProfiles()) homes.push_back(profile.home);
    return homes;
}

int removeUserDataFolders(const std::vector<std::filesystem::path>& homes, const RemovalTiming& timing,
                          std::ostream& errors)
{
    const std::vector<std::string> levels(std::begin(VL::Platform::kUserDataFolderLevels),
                                          std::end(VL::Platform::kUserDataFolderLevels));
    int failed = 0;
    for (const std::filesystem::path& home : homes) {
        std::this_thread::sleep_for(timing.folderPause);
        // The full path is for messages and reports; the folder itself is opened from home and
        // levels, so that each level can be checked for a link.
        std::filesystem::path shown = home;
        for (const std::string& level : levels) shown /= level;
        bool done = false;
        // With the default timing a folder that never empties costs 2 s before the first attempt
        // and 10 pauses of 500 ms, about 7 s of waiting, as the pause also follows the last
        // attempt. With attempts at 0 the home counts as failed.
        for (int attempt = 0; attempt < timing.attempts && !done; ++attempt) {
            int error = 0;
            VL::Platform::OpenedFolder opened = VL::Platform::openFolderBeneath(home, levels, &error);
            VL::Platform::EmptyingReport report;
            if (!opened.folder.valid()) {
                // Missing (or something else than a folder) at some level: nothing to remove.
                if (error == ENOENT || error == ENOTDIR) {
                    done = true;
                    break;
                }
                // Never followed: what it points to is not ours to remove, and not a failure.
                if (error == ELOOP) {
                    errors << "Not removed: " << opened.failedAt.string() << " is a link, which is not followed."
                           << std::endl;
                    done = true;
                    break;
                }
                // Anything else (refused on a root-squashed home, an I/O error, a mount crossed)
                // leaves the folder where it is: the attempt failed.
                report.ok = false;
                // The full path stands in when the opening did not say at which level it failed.
                report.errors.push_back({opened.failedAt.empty() ? shown : opened.failedAt, error});
            } else {
                report = VL::Platform::emptyFolderTree(opened.folder, opened.device, shown);
            }
            if (report.ok) {
                // Reached only with an opened, emptied folder, as a folder that did not open has
                // left the loop or set ok to false. A failure here is reported but not tried
                // again.
                if (!VL::Platform::removeFolderTree(opened.parent, opened.name, opened.device, &error))
                    errors << "rmDir error: " << errorText(error) << std::endl;
                done = true;
                break;
            }
            reportFailedAttempt(report, errors);
            std::this_thread::sleep_for(timing.attemptPause);
        }
        if (!done) ++failed;
    }
    return failed > 0 ? kFunctionFailed : kSuccess;
}

}  // namespace VL::Pakrun
