#pragma once
// What a run will walk, told to the person who started it: the roots of "--scanpath" (split at
// ";") with the folder each stands for on this machine, or, without one, every fixed drive and
// the installed Store apps.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace VL::Scan {

struct ScanRoot {
    std::wstring given;                           // as written in the scan path
    std::optional<std::filesystem::path> folder;  // nullopt: no drive stands for it
    bool exists = false;                          // a folder is there
};

// The non-empty roots of `scanPath` ("" gives none).
std::vector<ScanRoot> scanRoots(const std::wstring& scanPath);

// One line without its line break: "Siftwell.exe scans /tmp/a, E:\x at /srv/x" or
// "Siftwell.exe scans every fixed drive (C:\ at /) and the installed Store apps".
std::string scanPlanLine(const std::string& program, const std::wstring& scanPath);

}  // namespace VL::Scan
