#pragma once
// The installed store applications of the machine (on Linux: Flatpak applications and Snaps,
// Platform/StoreApps/StoreApps.h), keyed by their deployment folder. Nothing has to be loaded
// at run time on Linux, so the enumerator is always initialised.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace VL::Scan {

struct PackageInfo {
    std::wstring name;
    std::wstring version;
    std::wstring architecture;
    std::wstring path;                  // the deployment folder, Windows form where it has one
    std::filesystem::path root;         // the installation the package belongs to
    std::filesystem::path profiles;     // roots below it are users' own (opened link-free)
    std::filesystem::path manifest;     // the file standing for the package, below root
};

class CInventoryMetro {
public:
    CInventoryMetro() = default;

    // Refills the package map; 0 after a complete enumeration, 120 when not initialised.
    // errCount: packages found but skipped.
    std::int32_t GetInstalledPackages(std::uint32_t& errCount);
    const std::map<std::wstring, PackageInfo>& packages() const { return _packages; }

private:
    bool _initialised = true;
    std::map<std::wstring, PackageInfo> _packages;
};

}  // namespace VL::Scan
