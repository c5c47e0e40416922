#pragma once
// The installed store applications of Linux: Flatpak applications and Snaps. A package stands
// for its current deployment folder and the file that describes it there (Flatpak's
// "metadata", Snap's "meta/snap.yaml"); name, version and architecture come from the package:
//   Flatpak  <root>/app/<id>/<arch>/<branch>/active -> <commit>: the folder is the commit's;
//            the name is "name=" of the metadata's [Application] group (else <id>), the
//            version the first <release version="..."> of the AppStream file
//            files/share/metainfo/<name>.metainfo.xml (or .appdata.xml, or share/appdata/),
//            empty when there is none (the branch, "stable", is no version); arch is <arch>.
//   Snap     <root>/<name>/current -> <revision>: the folder is the revision's; name and
//            version from "name:" and "version:" of meta/snap.yaml, arch the first entry of
//            "architectures:".
// Links are read, never followed: a "active"/"current" target must be one plain name in the
// same folder, and every folder and file is opened below its parent with O_NOFOLLOW, since a
// user's own Flatpak installation is the user's to shape.
//
// Roots (read afresh on every call):
//   VL_FLATPAK_DIRS  ":"-separated Flatpak installations (default $VL_ROOT/var/lib/flatpak and
//                    <profile>/.local/share/flatpak of every profile in VL_PROFILES_DIR)
//   VL_SNAP_DIR      the Snap mount folder (default $VL_ROOT/snap)
#include <filesystem>
#include <string>
#include <vector>

namespace VL::Platform {

struct InstalledPackage {
    std::string name;
    std::string version;
    std::string architecture;
    std::filesystem::path root;      // the installation it belongs to
    std::filesystem::path folder;    // the deployment folder
    std::filesystem::path manifest;  // the file standing for the package (may be missing)
};

struct StoreAppRoots {
    std::vector<std::filesystem::path> flatpak;
    std::vector<std::filesystem::path> snap;
    // Roots below this folder are users' own: they are opened without following a link below it.
    std::filesystem::path profiles;

    // Without the users' installations the profiles folder is not listed: what the package
    // queries of running processes need, which believe system installations only.
    enum class Users { Included, Left };
    static StoreAppRoots fromEnvironment(Users users = Users::Included);
};

class Directory;
// Whether a root lies below the profiles folder: a user's own installation.
bool isUserInstallation(const StoreAppRoots& roots, const std::filesystem::path& root);
// Opens an installation root: a root below the profiles folder link-free from there, any
// other as given (the machine's own folders, which may well be links, such as /snap).
Directory openInstallationRoot(const StoreAppRoots& roots, const std::filesystem::path& root);

// Every package found below the roots, in no particular order. `skipped` counts package
// folders that were found but could not be read (a link that leaves its folder, for example).
std::vector<InstalledPackage> listInstalledPackages(const StoreAppRoots& roots, int& skipped);

// The parsers, for the package files' text.
// One value of a Flatpak key file ("[group]" lines, "key=value" lines, "#" comments), trimmed;
// empty when the group or the key is missing.
std::string keyFileValue(const std::string& text, const std::string& group, const std::string& key);
std::string flatpakApplicationName(const std::string& metadata);
std::string appStreamReleaseVersion(const std::string& xml);
struct SnapFacts {
    std::string name, version, architecture;
};
SnapFacts snapFacts(const std::string& yaml);

}  // namespace VL::Platform
