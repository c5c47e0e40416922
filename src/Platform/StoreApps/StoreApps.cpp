/*
 * Finds installed Flatpak applications and Snaps by walking their installation folders, and takes
 * name, version and architecture from what it finds there. The roots gathered from the environment
 * are walked one after another, each through Directory handles, so a child is opened relative to a
 * parent that is already open. Results and the count of skipped folders collect in objects handed
 * down from the listing call, and nothing is kept between calls. The parsers at the end work on
 * plain strings and touch no files.
 */
#include "Platform/StoreApps/StoreApps.h"

#include "Platform/File/Directory.h"
#include "Platform/File/ReadConfigFile.h"
#include "Platform/Locations/Locations.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace VL::Platform {

namespace {

// Package description files are small; a cap keeps a strange one from costing memory.
constexpr std::size_t MaxDescriptionBytes = 1024 * 1024;

std::optional<std::string> readBeneath(const Directory& base, const std::filesystem::path& relative)
{
    const UniqueFd fd = openRegularFileBeneath(base, relative);
    if (!fd) return std::nullopt;
    return readUpTo(fd.get(), MaxDescriptionBytes);
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    // A character that is not blank exists here, so find_last_not_of cannot return npos. For " a b
    // " first is 1 and the last is 3, which gives length 3 and "a b".
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string unquote(const std::string& text)
{
    const std::string t = trim(text);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    // Quotes that do not match stay, and escapes inside are not resolved.
    if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front())
        return t.substr(1, t.size() - 2);
    return t;
}

// A link target that names an entry of the link's own folder.
std::optional<std::string> plainTarget(const Directory& dir, const std::string& link)
{
    const auto target = readLinkAt(dir.fd(), link);
    if (!target || target->empty() || target->find('/') != std::string::npos || *target == "." || *target == "..")
        return std::nullopt;
    return target;
}

// Reads the folder to its end first, so callers loop over a fixed list of names while they open
// children through the same Directory.
std::vector<std::string> entries(Directory& dir)
{
    std::vector<std::string> names;
    std::string name;
    while (dir.next(name)) names.push_back(name);
    return names;
}

void listFlatpak(const StoreAppRoots& roots, const std::filesystem::path& root, std::vector<InstalledPackage>& out,
                 int& skipped)
{
    const Directory base = openInstallationRoot(roots, root);
    Directory apps = base.openChild("app");
    if (!apps.valid()) return;
    for (const auto& id : entries(apps)) {
        Directory idDir = apps.openChild(id);
        if (!idDir.valid()) continue;
        for (const auto& arch : entries(idDir)) {
            Directory archDir = idDir.openChild(arch);
            if (!archDir.valid()) continue;
            for (const auto& branch : entries(archDir)) {
                Directory branchDir = archDir.openChild(branch);
                if (!branchDir.valid()) continue;
                // A branch without "active" is passed over silently; one that has it but whose
                // target is unusable counts as skipped below. A target such as "../other" contains
                // a slash, so it ends up there.
                const auto status = statusAt(branchDir.fd(), "active");
                if (!status) continue;  // not a deployed branch
                const auto commit = plainTarget(branchDir, "active");
                Directory commitDir = commit ? branchDir.openChild(*commit) : Directory();
                if (!commitDir.valid()) {
                    ++skipped;
                    continue;
                }
                InstalledPackage p;
                p.root = root;
                p.folder = root / "app" / id / arch / branch / *commit;
                p.manifest = p.folder / "metadata";
                p.architecture = arch;
                const auto metadata = readBeneath(commitDir, "metadata");
                p.name = metadata ? flatpakApplicationName(*metadata) : std::string();
                // Must be settled before the loop below, which builds the AppStream file names
                // from it.
                if (p.name.empty()) p.name = id;
                for (const auto& file : {"files/share/metainfo/" + p.name + ".metainfo.xml",
                                         "files/share/metainfo/" + p.name + ".appdata.xml",
                                         "files/share/appdata/" + p.name + ".appdata.xml"}) {
                    // The first file that can be read decides, even when it yields no version; the
                    // later names are then not tried.
                    if (const auto xml = readBeneath(commitDir, file)) {
                        p.version = appStreamReleaseVersion(*xml);
                        break;
                    }
                }
                out.push_back(std::move(p));
            }
        }
    }
}

void listSnap(const StoreAppRoots& roots, const std::filesystem::path& root, std::vector<InstalledPackage>& out,
              int& skipped)
{
    Directory snaps = openInstallationRoot(roots, root);
    if (!snaps.valid()) return;
    for (const auto& name : entries(snaps)) {
        Directory snapDir = snaps.openChild(name);
        if (!snapDir.valid()) continue;
        if (!statusAt(snapDir.fd(), "current")) continue;  // "bin" and other non-packages
        const auto revision = plainTarget(snapDir, "current");
        Directory revisionDir = revision ? snapDir.openChild(*revision) : Directory();
        if (!revisionDir.valid()) {
            ++skipped;
            continue;
        }
        InstalledPackage p;
        p.root = root;
        p.folder = root / name / *revision;
        p.manifest = p.folder / "meta" / "snap.yaml";
        if (const auto yaml = readBeneath(revisionDir, "meta/snap.yaml")) {
            const SnapFacts facts = snapFacts(*yaml);
            p.name = facts.name;
            p.version = facts.version;
            p.architecture = facts.architecture;
        }
        // A Snap whose snap.yaml cannot be read is still listed, under its folder's name and with
        // version and architecture empty.
        if (p.name.empty()) p.name = name;
        out.push_back(std::move(p));
    }
}

std::vector<std::filesystem::path> splitList(const char* text)
{
    std::vector<std::filesystem::path> out;
    std::stringstream in(text);
    std::string piece;
    // Empty pieces are dropped, so "/a::/b:" gives just "/a" and "/b".
    while (std::getline(in, piece, ':'))
        if (!piece.empty()) out.emplace_back(piece);
    return out;
}

}  // namespace

bool isUserInstallation(const StoreAppRoots& roots, const std::filesystem::path& root)
{
    if (roots.profiles.empty()) return false;
    // Compares path text only, without asking the file system. With profiles at /home,
    // "/home/u1/flatpak" becomes "u1/flatpak" and counts as a user's, "/var/lib/flatpak" becomes
    // "../var/lib/flatpak" and does not, and /home itself becomes "." and does not either.
    const auto below = root.lexically_normal().lexically_relative(roots.profiles.lexically_normal());
    return !below.empty() && below != "." && *below.begin() != "..";
}

Directory openInstallationRoot(const StoreAppRoots& roots, const std::filesystem::path& root)
{
    const auto path = root.lexically_normal();
    if (!isUserInstallation(roots, path)) return Directory::open(path);
    // The profiles folder itself is opened as configured; from there each component is opened
    // below the one before it. The first that fails ends the loop, and the caller gets an invalid
    // Directory.
    Directory current = Directory::open(roots.profiles);
    for (const auto& part : path.lexically_relative(roots.profiles.lexically_normal())) {
        if (part.empty() || part == ".") continue;
        if (!current.valid()) break;
        current = current.openChild(part.string());
    }
    return current;
}

StoreAppRoots StoreAppRoots::fromEnvironment(Users users)
{
    StoreAppRoots roots;
    roots.profiles = Locations::profilesDir();
    // A variable that is set but empty counts as unset. A filled one replaces the system default
    // and the users' folders together, whatever `users` says.
    if (const char* v = std::getenv("VL_FLATPAK_DIRS"); v && *v) {
        roots.flatpak = splitList(v);
    } else {
        roots.flatpak.push_back(Locations::root() / "var/lib/flatpak");
        // With Users::Left an invalid Directory stands in, so the profiles folder is not even
        // opened.
        Directory profiles = users == Users::Included ? Directory::open(Locations::profilesDir()) : Directory();
        if (profiles.valid())
            for (const auto& user : entries(profiles))
                roots.flatpak.push_back(Locations::profilesDir() / user / ".local/share/flatpak");
    }
    if (const char* v = std::getenv("VL_SNAP_DIR"); v && *v) roots.snap = splitList(v);
    else roots.snap.push_back(Locations::root() / "snap");
    return roots;
}

std::vector<InstalledPackage> listInstalledPackages(const StoreAppRoots& roots, int& skipped)
{
    // Reset once here; both kinds of listing then add to the same count.
    skipped = 0;
    std::vector<InstalledPackage> out;
    for (const auto& root : roots.flatpak) listFlatpak(roots, root, out, skipped);
    for (const auto& root : roots.snap) listSnap(roots, root, out, skipped);
    return out;
}

std::string keyFileValue(const std::string& text, const std::string& group, const std::string& key)
{
    std::istringstream in(text);
    std::string line;
    const std::string header = "[" + group + "]";
    bool inGroup = false;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            // Each header line opens or closes the group, so a key of the same name in another
            // group is not taken.
            inGroup = t == header;
            continue;
        }
        if (!inGroup) continue;
        const auto eq = t.find('=');
        // The first match wins, and only the first '=' splits: "name=a=b" gives "a=b" for the key
        // "name".
        if (eq != std::string::npos && trim(t.substr(0, eq)) == key) return trim(t.substr(eq + 1));
    }
    return {};
}

std::string flatpakApplicationName(const std::string& metadata)
{
    return keyFileValue(metadata, "Application", "name");
}

std::string appStreamReleaseVersion(const std::string& xml)
{
    // Releases are listed newest first; the first one is the installed version.
    for (std::size_t at = xml.find("<release"); at != std::string::npos; at = xml.find("<release", at + 1)) {
        // "<release" is 8 characters long, so this is the one right after it: 's' in "<releases>",
        // a blank in a release with attributes.
        const char after = at + 8 < xml.size() ? xml[at + 8] : '\0';
        if (after != ' ' && after != '\t' && after != '\n' && after != '\r') continue;  // <releases>
        const auto end = xml.find('>', at);
        const std::string tag = xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (const char quote : {'"', '\''}) {
            const std::string key = std::string("version=") + quote;
            const auto v = tag.find(key);
            if (v == std::string::npos) continue;
            const auto close = tag.find(quote, v + key.size());
            // In the tag <release version="1.2" the key starts at 9 and is 9 long, and the closing
            // quote is at 21, so 21 - 9 - 9 = 3 characters are returned.
            if (close != std::string::npos) return tag.substr(v + key.size(), close - v - key.size());
        }
        // A first release without a version gives an empty result; going on would report an older
        // release as the installed one.
        return {};
    }
    return {};
}

// Reads just the top-level keys it needs, line by line, not YAML in general. When a key appears
// twice, the later name or version replaces the earlier.
SnapFacts snapFacts(const std::string& yaml)
{
    SnapFacts facts;
    std::istringstream in(yaml);
    std::string line;
    bool inArchitectures = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Indented lines and list items belong to the top-level key above them. Only the first
        // item below "architectures:" is used, so "- amd64" followed by "- arm64" gives "amd64".
        if (line[0] == ' ' || line[0] == '\t' || line[0] == '-') {
            const std::string t = trim(line);
            if (inArchitectures && facts.architecture.empty() && t.size() > 1 && t[0] == '-')
                facts.architecture = unquote(t.substr(1));
            continue;
        }
        // A new top-level line ends the architectures list, so items of later lists are not taken
        // for it.
        inArchitectures = false;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (key == "name") facts.name = unquote(value);
        else if (key == "version") facts.version = unquote(value);
        else if (key == "architectures") {
            if (value.empty()) {
                inArchitectures = true;
            } else if (value.front() == '[') {
                // Inline list: in "[amd64, arm64]" the comma is at 6, so the 5 characters from 1
                // on, "amd64", are taken. For "[]" the bracket is at 1 and the result is empty.
                const auto close = value.find_first_of(",]", 1);
                facts.architecture = unquote(value.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            }
        }
    }
    return facts;
}

}  // namespace VL::Platform
