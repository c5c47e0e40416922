#pragma once
// The mounts of the service's mount namespace, from /proc/self/mountinfo, and what Windows
// would call each one's drive type: nfs/nfs4/cifs/smb3/smbfs are remote, tmpfs/ramfs a RAM
// disk, iso9660/udf a CD, a block device whose <sys block>/<disk>/removable is 1 removable,
// every other local file system fixed. Both locations can be chosen (tests use files of
// their own): VL_MOUNTINFO_FILE (default /proc/self/mountinfo), VL_SYS_BLOCK_DIR (default
// /sys/block).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

namespace VL::Platform {

// GetDriveType's numbers, which the policy's drive variables are written against.
enum class DriveKind : std::uint32_t {
    Unknown = 0,
    NoRootDir = 1,
    Removable = 2,
    Fixed = 3,
    Remote = 4,
    CdRom = 5,
    RamDisk = 6,
};

struct MountEntry {
    std::string mountPoint;  // octal escapes (\040) decoded
    std::string fsType;
    std::string source;
    int mountId = 0;
    int parentId = 0;
    dev_t device = 0;         // the file system's device (st_dev of its files)
    std::string root{};       // the folder of the file system mounted there
    std::string options{};    // the mount's own options ("rw,nosuid,noexec,relatime")
    std::string superOptions{};  // the file system's ("rw,user_id=1000,group_id=1000")

    // Whether the mount's own options hold `option` ("noexec", "ro").
    bool hasOption(const std::string& option) const;
    // The value of the file system's option `name` ("user_id"); nullopt when it has none.
    std::optional<std::string> superOption(const std::string& name) const;
};

struct MountSources {
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    std::filesystem::path sysBlock = "/sys/block";

    static MountSources fromEnvironment();
};

class MountTable {
public:
    static MountTable load(const MountSources& sources);
    // From mountinfo text (lines that do not parse are skipped).
    static std::vector<MountEntry> parse(const std::string& text);
    MountTable(std::vector<MountEntry> entries, std::filesystem::path sysBlock);

    const std::vector<MountEntry>& entries() const { return _entries; }
    // The mount a folder lies on: the longest mount point that is a prefix of the folder (the
    // later line wins among equal ones, it is mounted on top); nullptr when none.
    const MountEntry* mountOf(const std::filesystem::path& folder) const;
    DriveKind kindOf(const MountEntry& entry) const;
    // "\\server\share" of a network mount ("//server/share" or "server:/export/share"), with
    // `below` (the folder's part under the mount point) appended; empty for other mounts.
    static std::wstring universalName(const MountEntry& entry, const std::filesystem::path& below);

private:
    bool isRemovableDevice(const std::string& source) const;

    std::vector<MountEntry> _entries;
    std::filesystem::path _sysBlock;
};

}  // namespace VL::Platform
