#pragma once
// How far a walk is, for whoever waits on a long inventory: the root being walked, the folder
// it is in, and the folders and files visited and applications recorded since the run began.
// One INFO line when a root begins and ends, and one whenever `interval` has passed on the
// process clock since the last line. Used on the scan thread only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace VL::Scan {

class ScanProgress {
public:
    // applications: the run's count of recorded applications, kept by the walker.
    explicit ScanProgress(const std::atomic<std::int32_t>& applications,
                          std::chrono::seconds interval = std::chrono::seconds(10))
        : _applications(applications), _interval(interval)
    {
    }

    // A new run: every count back to zero.
    void reset();
    void rootBegins(const std::filesystem::path& root);
    void rootEnds();
    void folderVisited(const std::filesystem::path& folder);
    void fileVisited();

    std::uint64_t folders() const { return _folders; }
    std::uint64_t files() const { return _files; }

private:
    void logNow(bool ended);
    void logWhenDue();

    const std::atomic<std::int32_t>& _applications;
    std::chrono::seconds _interval;
    std::chrono::system_clock::time_point _lastLine{};
    std::filesystem::path _root;
    std::filesystem::path _folder;
    std::uint64_t _folders = 0;
    std::uint64_t _files = 0;
};

}  // namespace VL::Scan
