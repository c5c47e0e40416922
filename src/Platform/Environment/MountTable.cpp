/*
 * Turns mountinfo text into mount entries and answers which mount a folder lies on, what kind of
 * drive that mount is and what its network name would be. Loading reads the table once and hands
 * the parsed entries to the constructor, and nothing here refreshes them afterwards. The lookup
 * and the naming work on text alone, while the drive kind may also read the block device folder. A
 * caller usually finds the mount first, then passes that entry on to the other questions.
 */
#include "Platform/Environment/MountTable.h"

#include "Platform/Environment/MountInfoFile.h"

#include "Platform/Text/Utf.h"

#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace VL::Platform {

namespace {

// sysfs files are small; a cap keeps a strange one from costing memory.
std::string readSmallFile(const std::filesystem::path& path, std::size_t cap) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    char buffer[8192];
    // The last, short read fails the stream but still leaves its bytes in the buffer, so gcount
    // keeps them from being lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // A file over the cap yields an empty string, the same as one that cannot be opened, never
        // a cut-off text.
        if (text.size() > cap) return {};
    }
    return text;
}

std::string decodeOctal(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash needs three octal digits after it: "/a\040b" becomes "/a b", and a shorter
        // or non-octal sequence stays as written.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::strtol(digits.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string> splitSpaces(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string field;
    while (in >> field) out.push_back(field);
    return out;
}

bool isNetworkType(const std::string& t) {
    return t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3" || t == "smbfs";
}

std::size_t depth(const std::filesystem::path& p) {
    return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

// Components of `path` below `prefix`, or nullopt when `prefix` is not a prefix of it.
std::optional<std::filesystem::path> below(const std::filesystem::path& prefix, const std::filesystem::path& path) {
    auto a = prefix.begin();
    auto b = path.begin();
    for (; a != prefix.end(); ++a, ++b) {
        if (a->empty()) continue;  // trailing separator of "/"
        // Whole components are compared, so "/mnt" does not hold "/mnt2".
        if (b == path.end() || *a != *b) return std::nullopt;
    }
    std::filesystem::path rest;
    for (; b != path.end(); ++b) {
        if (!b->empty()) rest /= *b;
    }
    return rest;
}

}  // namespace

MountSources MountSources::fromEnvironment() {
    MountSources s;
    if (const char* v = std::getenv("VL_MOUNTINFO_FILE"); v && *v) s.mountInfo = v;
    if (const char* v = std::getenv("VL_SYS_BLOCK_DIR"); v && *v) s.sysBlock = v;
    return s;
}

MountTable MountTable::load(const MountSources& sources) {
    // A table that cannot be read becomes an empty one, for which mountOf() finds nothing.
    return MountTable(readMountInfo(sources.mountInfo).value_or(std::vector<MountEntry>{}), sources.sysBlock);
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue":
// the mount point is field 5; after the "-" separator come the type and the source.
std::vector<MountEntry> MountTable::parse(const std::string& text) {
    std::vector<MountEntry> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto fields = splitSpaces(line);
        std::size_t dash = 0;
        // Optional fields such as "master:1" start at index 6 and may be absent or several, so the
        // separator is searched for. In the sample line it is at 7, the type at 8 and the source
        // at 9.
        for (std::size_t i = 6; i < fields.size(); ++i) {
            if (fields[i] == "-") {
                dash = i;
                break;
            }
        }
        // A separator is at index 6 or later, so 0 means none was found, and past this check
        // fields 0 to 5 exist.
        if (dash == 0 || dash + 1 >= fields.size()) continue;
        MountEntry e;
        e.mountId = std::atoi(fields[0].c_str());
        e.parentId = std::atoi(fields[1].c_str());
        if (const auto colon = fields[2].find(':'); colon != std::string::npos) {
            // strtoul stops at the colon: "98:0" gives major 98 and minor 0.
            e.device = makedev(std::strtoul(fields[2].c_str(), nullptr, 10),
                               std::strtoul(fields[2].c_str() + colon + 1, nullptr, 10));
        }
        // Decoded only after the split, or an escaped space would break a path into two fields.
        e.root = decodeOctal(fields[3]);
        e.options = fields[5];
        e.mountPoint = decodeOctal(fields[4]);
        e.fsType = fields[dash + 1];
        e.source = dash + 2 < fields.size() ? decodeOctal(fields[dash + 2]) : std::string();
        e.superOptions = dash + 3 < fields.size() ? fields[dash + 3] : std::string();
        if (e.mountPoint.empty() || e.mountPoint[0] != '/') continue;
        out.push_back(std::move(e));
    }
    return out;
}

bool MountEntry::hasOption(const std::string& option) const {
    std::istringstream in(options);
    std::string one;
    while (std::getline(in, one, ',')) {
        if (one == option) return true;
    }
    return false;
}

std::optional<std::string> MountEntry::superOption(const std::string& name) const {
    std::istringstream in(superOptions);
    std::string one;
    while (std::getline(in, one, ',')) {
        // The "=" must follow the name at once: "user_id" matches "user_id=1000" and returns
        // "1000", while a bare flag has no value and gives nullopt.
        if (one.size() > name.size() && one.compare(0, name.size(), name) == 0 && one[name.size()] == '=') {
            return one.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

MountTable::MountTable(std::vector<MountEntry> entries, std::filesystem::path sysBlock)
    : _entries(std::move(entries)), _sysBlock(std::move(sysBlock)) {}

// The result points into this table's entries and is valid only as long as they are.
const MountEntry* MountTable::mountOf(const std::filesystem::path& folder) const {
    const MountEntry* best = nullptr;
    std::size_t bestDepth = 0;
    const auto path = folder.lexically_normal();
    for (const auto& e : _entries) {
        const std::filesystem::path mp = std::filesystem::path(e.mountPoint).lexically_normal();
        if (!below(mp, path)) continue;
        const std::size_t d = depth(mp);
        // For "/mnt/a", "/mnt" (depth 2) beats "/" (depth 1); ">=" lets the later of equal mount
        // points win.
        if (!best || d >= bestDepth) {
            best = &e;
            bestDepth = d;
        }
    }
    return best;
}

DriveKind MountTable::kindOf(const MountEntry& e) const {
    // The type decides first, so an iso9660 mount on a removable disk is still a CdRom, and only
    // the remaining types cost a device lookup.
    if (isNetworkType(e.fsType)) return DriveKind::Remote;
    if (e.fsType == "tmpfs" || e.fsType == "ramfs") return DriveKind::RamDisk;
    if (e.fsType == "iso9660" || e.fsType == "udf") return DriveKind::CdRom;
    if (isRemovableDevice(e.source)) return DriveKind::Removable;
    return DriveKind::Fixed;
}

bool MountTable::isRemovableDevice(const std::string& source) const {
    if (source.rfind("/dev/", 0) != 0) return false;
    const std::string name = std::filesystem::path(source).filename().string();
    // These names would lead to the block folder itself or its parent instead of a device.
    if (name.empty() || name == "." || name == "..") return false;
    auto removableIn = [](const std::filesystem::path& disk) {
        const std::string text = readSmallFile(disk / "removable", 64);
        return !text.empty() && text[0] == '1';
    };
    std::error_code ec;
    if (std::filesystem::is_directory(_sysBlock / name, ec)) return removableIn(_sysBlock / name);
    // A partition: <sys block>/<disk>/<partition>.
    for (std::filesystem::directory_iterator it(_sysBlock, ec), end; !ec && it != end; it.increment(ec)) {
        // For "/dev/sda1" this finds sda/sda1 and reads sda's flag. A miss may leave an error in
        // ec, which increment() resets before the loop tests it.
        if (std::filesystem::is_directory(it->path() / name, ec)) return removableIn(it->path());
    }
    return false;
}

std::wstring MountTable::universalName(const MountEntry& e, const std::filesystem::path& rest) {
    if (!isNetworkType(e.fsType)) return {};
    std::string server;
    std::string share;
    if (e.source.rfind("//", 0) == 0) {
        const std::size_t slash = e.source.find('/', 2);
        server = e.source.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        share = slash == std::string::npos ? std::string() : e.source.substr(slash + 1);
    } else if (const std::size_t colon = e.source.find(":/"); colon != std::string::npos && colon > 0) {
        // "srv:/export/share" gives the server "srv" and the share "export/share".
        server = e.source.substr(0, colon);
        share = e.source.substr(colon + 2);
    } else {
        return {};
    }
    if (server.empty()) return {};
    std::string text = "//" + server;
    if (!share.empty()) text += "/" + share;
    if (!rest.empty()) text += "/" + rest.generic_string();
    std::wstring out;
    for (wchar_t c : Text::fromUtf8(text)) {
        // The size test below lets the two leading backslashes through, and the trailing trim
        // stops at them too.
        if (c == L'/') c = L'\\';
        // "//srv//share" and "srv:/a//b" name the same share once.
        if (c == L'\\' && out.size() >= 2 && out.back() == L'\\') continue;
        out.push_back(c);
    }
    while (out.size() > 2 && out.back() == L'\\') out.pop_back();
    return out;
}

}  // namespace VL::Platform
