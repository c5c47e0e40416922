#pragma once
// Drive letters on Linux. The whole tree is drive C: (fixed, folder "/", device
// "\Device\HarddiskVolume1"). Further drives come from the registry, one subkey per letter:
//   HKEY_LOCAL_MACHINE\SYSTEM\MountedDevices\<letter>      e.g. ...\MountedDevices\E
//     "Folder"  REG_SZ  absolute Linux folder the drive's root stands for (required)
//     "Type"    REG_SZ  "fixed", "removable" or "remote", any case (missing: fixed)
//     "Device"  REG_SZ  NT device name, e.g. "\Device\HarddiskVolume2"
//                       (missing: "\Device\VlDrive<letter>")
// A subkey that is not one letter A-Z other than C, or whose Folder is not absolute, is ignored.
//
// Windows paths: "X:" or "X:\..." (letter in any case, "\" or "/" as separator, empty parts
// and "." dropped, ".." resolved but never above the drive's root). Drive-relative ("X:dir"),
// UNC and "\\?\" forms are not mapped. Linux names are UTF-8: a name that is not valid UTF-8,
// or that contains "\" (it could never match a Windows path), has no Windows form.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform {

enum class DriveType { Fixed, Removable, Remote };

struct Drive {
    wchar_t letter = L'C';         // upper case
    std::filesystem::path folder;  // absolute, lexically normal
    DriveType type = DriveType::Fixed;
    std::wstring device;           // "\Device\HarddiskVolume1"

    std::wstring root() const { return std::wstring(1, letter) + L":\\"; }
};

class DriveMap {
public:
    static constexpr const wchar_t* kRegistryKey = L"HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices";
    static constexpr const wchar_t* kSystemDevice = L"\\Device\\HarddiskVolume1";

    // C: plus the drives configured in the registry now.
    static DriveMap load();
    // C: plus `extra` (an entry for C: or a repeated letter is ignored).
    explicit DriveMap(const std::vector<Drive>& extra = {});

    // In letter order, C: among them.
    const std::vector<Drive>& drives() const { return _drives; }
    std::optional<Drive> drive(wchar_t letter) const;

    // "E:\a\b" -> "/tmp/x/a/b".
    std::optional<std::filesystem::path> toLinux(const std::wstring& windowsPath) const;
    // "/tmp/x/a" -> "E:\a" (the drive with the longest folder prefix wins); must be absolute.
    std::optional<std::wstring> toWindows(const std::filesystem::path& linuxPath) const;
    // The Windows form through the drives configured now, else the Linux path's own text (a
    // name that has no Windows form is still shown as it is).
    static std::wstring windowsFormOrText(const std::filesystem::path& linuxPath);
    // "\Device\HarddiskVolume1\dir\file" -> "C:\dir\file" (device prefix ignores case).
    std::optional<std::wstring> fromDevicePath(const std::wstring& devicePath) const;
    // "C:\dir\file" -> "\Device\HarddiskVolume1\dir\file".
    std::optional<std::wstring> toDevicePath(const std::wstring& windowsPath) const;

private:
    const Drive* find(wchar_t letter) const;

    std::vector<Drive> _drives;
};

}  // namespace VL::Platform
