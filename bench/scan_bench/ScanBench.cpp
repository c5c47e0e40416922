// The scanner over a real tree in place (/usr unless a root is given), then sha1sum over exactly
// the files the scanner recorded, then the scanner once more, in the same run:
//   - each scanner walk (from its start line to its finish line in the log);
//   - the same walk run here without the pause after every directory entry (walking, reading,
//     hashing, recording alone); the second program walk minus it is the pauses' share;
//   - the same walk run here with the nominal pause, whose pauses are measured themselves:
//     how many (one per directory entry) and how long on average, against the nominal 500 us
//     (target: within 5 %);
//   - sha1sum's time over the recorded paths (one xargs run), which finds the files in the
//     page cache the first scanner run filled, as the second scanner run does;
//   - files/s and bytes/s of each, and the ratio of the second scanner run to sha1sum.
// Checks its own result: the scan completed (exit code 2004), recorded files, and every
// recorded hash equals sha1sum's hash of that path; any difference fails the run (exit 1). A
// missed pause target alone exits 2. Prints "RESULT name=value" lines.
//
//   scan_bench [root]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Drives/DriveMap.h"
#include "Siftwell/Scan/InventoryScan.h"
#include "Platform/Process/ExitCodes.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Directory entries the scanner's walk meets: every entry below the root, links not followed,
// folders entered only on the root's device (the trees this runs on are one file system).
std::uint64_t countEntries(const fs::path& root)
{
    struct stat top {};
    if (::lstat(root.c_str(), &top) != 0) return 0;
    std::uint64_t entries = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        ++entries;
        struct stat st {};
        if (it->is_directory(error) && !it->is_symlink(error) &&
            (::lstat(it->path().c_str(), &st) != 0 || st.st_dev != top.st_dev))
            it.disable_recursion_pending();
    }
    return entries;
}

// Runs a program to its end; its exit status as the agent's programs speak of it.
std::optional<std::int32_t> run(const std::vector<std::string>& arguments, const fs::path& folder,
                                const fs::path& out)
{
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string folderText = folder.string();
    const std::string outText = out.string();
    std::fflush(stdout);   // or the child prints our buffered lines again
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* file = std::freopen(outText.c_str(), "w", stdout);
        if (file == nullptr || ::chdir(folderText.c_str()) != 0) ::_exit(120);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
    std::int32_t code = 0;
    if (!VL::Platform::fromWaitStatus(status, code)) return std::nullopt;
    return code;
}

// The time of a log line "[2026-Dec-15 19:08:11.218326]..." holding `text`, in seconds of
// the day; nullopt when there is none.
std::optional<double> logTime(const fs::path& log, const std::string& text)
{
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos || line.size() < 28) continue;
        int h = 0, m = 0;
        double s = 0;
        if (std::sscanf(line.c_str() + 13, "%d:%d:%lf", &h, &m, &s) == 3) return h * 3600.0 + m * 60.0 + s;
    }
    return std::nullopt;
}

struct Recorded {
    std::vector<std::pair<fs::path, std::string>> files;   // Linux path, upper-case SHA-1
    std::uint64_t bytes = 0;
};

Recorded recordedFiles(const fs::path& database)
{
    Recorded recorded;
    VL::Store::StoreLock lock;
    VL::Store::ScanStore store(&::Logger::instance(), &lock, database.wstring());
    if (!store.initialize()) return recorded;
    const auto drives = VL::Platform::DriveMap::load();
    {
        VL::Store::StoreReader<VL::DBAdapter::ScanDBAdapter> reader(store, false);
        for (const auto& row : reader.select<VL::DBAdapter::Entities::LocationsEntity>()) {
            const auto path = drives.toLinux(row->Location);
            if (!path) continue;
            struct stat st {};
            if (::stat(path->c_str(), &st) == 0) recorded.bytes += static_cast<std::uint64_t>(st.st_size);
            recorded.files.emplace_back(*path, VL::Platform::Text::toUtf8(row->Hash));
        }
    }
    store.terminate();
    return recorded;
}

// sha1sum's hashes of the paths, upper case, by path.
std::map<std::string, std::string> sha1sums(const fs::path& output)
{
    std::map<std::string, std::string> hashes;
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // A name that needs escaping starts its line with "\"; such names are not compared.
        if (line.size() < 42 || line[0] == '\\') continue;
        std::string hash = line.substr(0, 40);
        std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return std::toupper(c); });
        hashes[line.substr(42)] = hash;
    }
    return hashes;
}

void rate(const char* what, std::size_t files, std::uint64_t bytes, double time)
{
    std::printf("  %-28s %8.3f s  %10.0f files/s  %8.1f MB/s\n", what, time, time > 0 ? files / time : 0.0,
                time > 0 ? bytes / time / 1e6 : 0.0);
}

struct ScanFigures {
    double program = 0;   // start to exit
    double walk = 0;      // the walk's start line to its finish line
};

// One scanner run over `tree`; nullopt (reported) when it did not complete.
std::optional<ScanFigures> scanOnce(const fs::path& tree, const fs::path& install, const fs::path& work)
{
    const fs::path log = install / "vl_logs" / "Siftwell.log";
    fs::remove(log);
    const auto start = Clock::now();
    const auto exit = run({VL_SIFTWELL, "--scanpath", tree.string(), "--loglevel", "INFO"}, install, work / "scan.out");
    ScanFigures figures;
    figures.program = seconds(Clock::now() - start);
    if (exit != 2004) {
        std::fprintf(stderr, "FAIL: the scanner did not complete (exit %d)\n", exit ? *exit : -9999);
        return std::nullopt;
    }
    const auto began = logTime(log, "***** INVENTORY SCAN HAS BEEN STARTED *****");
    const auto finished = logTime(log, "***** INVENTORY SCAN HAS FINISHED *****");
    if (!began || !finished) {
        std::fprintf(stderr, "FAIL: the walk's start or finish line is missing from %s\n", log.c_str());
        return std::nullopt;
    }
    figures.walk = *finished - *began;
    if (figures.walk < 0) figures.walk += 24 * 3600.0;   // past midnight
    return figures;
}

struct InProcessWalk {
    double seconds = 0;
    std::uint64_t pauses = 0;
    std::chrono::nanoseconds paused{0};
};

// The walker in this process on a store of its own with the given entry pause: its figures, or
// nullopt (reported) when it did not complete or recorded another count of files.
std::optional<InProcessWalk> walkInProcess(const fs::path& tree, const fs::path& database, std::size_t expectedFiles,
                                           std::chrono::microseconds pause)
{
    VL::Store::StoreLock lock;
    VL::Store::ScanStore store(&::Logger::instance(), &lock, database.wstring());
    if (!store.initialize()) {
        std::fprintf(stderr, "FAIL: cannot open the bench's own scan store\n");
        return std::nullopt;
    }
    VL::Store::ScanStore::setDefaultStore(&store);
    VL::Scan::InventoryScan walker;
    walker.setScanPath(tree.wstring());
    walker.setEntryPause(pause);
    const auto start = Clock::now();
    const bool completed = walker.scan();
    InProcessWalk walk;
    walk.seconds = seconds(Clock::now() - start);
    walk.pauses = walker.pauseCount();
    walk.paused = walker.pauseTotal();
    store.terminate();
    if (!completed || walker.endTime() == 0) {
        std::fprintf(stderr, "FAIL: the walk in this process did not complete\n");
        return std::nullopt;
    }
    if (static_cast<std::size_t>(walker.fileCount()) != expectedFiles) {
        std::fprintf(stderr, "FAIL: the walk in this process recorded %d files, the program %zu\n", walker.fileCount(),
                     expectedFiles);
        return std::nullopt;
    }
    return walk;
}

}  // namespace

int main(int argc, char** argv)
{
    const fs::path tree = argc > 1 ? fs::path(argv[1]) : fs::path("/usr");
    VL::Test::PrivateRoot root;
    const fs::path install = root.path() / "agent";
    fs::create_directories(install);
    if (!VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                            L"Application Path", VL::Platform::Registry::Value::string(install.wstring()))) {
        std::fprintf(stderr, "cannot write the install folder into the registry\n");
        return 1;
    }

    const std::uint64_t entries = countEntries(tree);
    std::printf("scan_bench: %s, %llu directory entries\n", tree.c_str(), static_cast<unsigned long long>(entries));

    // First run: the files come from the disk (unless an earlier process read them).
    const auto cold = scanOnce(tree, install, root.path());
    if (!cold) return 1;
    const Recorded recorded = recordedFiles(install / "vl_data" / "Siftwell.db");
    if (recorded.files.empty()) {
        std::fprintf(stderr, "FAIL: the scanner recorded no file\n");
        return 1;
    }
    const fs::path list = root.path() / "files.list";
    {
        std::ofstream out(list, std::ios::binary);
        for (const auto& [path, hash] : recorded.files) out << path.string() << '\0';
    }
    const auto sumStart = Clock::now();
    const auto sumExit = run({"/bin/sh", "-c", "xargs -0 sha1sum < '" + list.string() + "'"}, root.path(),
                             root.path() / "sha1sum.out");
    const double sumTime = seconds(Clock::now() - sumStart);
    if (!sumExit) {
        std::fprintf(stderr, "FAIL: sha1sum did not run\n");
        return 1;
    }

    // Second run: the same files, now in the page cache as they were for sha1sum.
    const auto warm = scanOnce(tree, install, root.path());
    if (!warm) return 1;
    // The same walk in this process without the entry pause: walking, reading, hashing and
    // recording alone. The second run's walk minus this is what the pauses cost.
    const auto bareWalk = walkInProcess(tree, root.path() / "bare.db", recorded.files.size(), std::chrono::microseconds(0));
    if (!bareWalk) return 1;
    const double* bare = &bareWalk->seconds;
    // The same walk with the nominal pause, its pauses measured.
    constexpr auto nominal = std::chrono::microseconds(500);
    const auto paced = walkInProcess(tree, root.path() / "paced.db", recorded.files.size(), nominal);
    if (!paced) return 1;

    // Every recorded hash against sha1sum's.
    const auto sums = sha1sums(root.path() / "sha1sum.out");
    std::size_t compared = 0, different = 0;
    for (const auto& [path, hash] : recorded.files) {
        const auto it = sums.find(path.string());
        if (it == sums.end()) continue;
        ++compared;
        if (it->second != hash) {
            if (++different <= 5) std::fprintf(stderr, "different hash: %s %s (sha1sum %s)\n", path.c_str(), hash.c_str(), it->second.c_str());
        }
    }

    const std::size_t files = recorded.files.size();
    const double pauses = std::max(0.0, warm->walk - *bare);
    std::printf("  recorded %zu files, %.1f MB\n", files, recorded.bytes / 1e6);
    for (const auto& [name, figures] : {std::pair<const char*, ScanFigures>{"first", *cold}, {"second", *warm}}) {
        std::printf("  scanner, %s run: program %.3f s\n", name, figures.program);
        rate("  walk", files, recorded.bytes, figures.walk);
    }
    rate("walk without the pause", files, recorded.bytes, *bare);
    std::printf("  %-28s %8.3f s  (%.1f us per entry, %llu entries; nominal 500 us)\n", "entry pauses", pauses,
                entries ? pauses / static_cast<double>(entries) * 1e6 : 0.0, static_cast<unsigned long long>(entries));
    rate("sha1sum, same files", files, recorded.bytes, sumTime);
    std::printf("  ratio to sha1sum: %.2f for the second run, %.2f for the walk without the pause\n",
                sumTime > 0 ? warm->walk / sumTime : 0.0, sumTime > 0 ? *bare / sumTime : 0.0);
    std::printf("  hashes compared with sha1sum: %zu of %zu, %zu different\n", compared, files, different);
    const double meanPause =
        paced->pauses ? std::chrono::duration<double, std::micro>(paced->paused).count() / static_cast<double>(paced->pauses)
                      : 0.0;
    std::printf("  walk with the nominal pause: %.3f s, %llu pauses of %.1f us on average (nominal %lld us)\n",
                paced->seconds, static_cast<unsigned long long>(paced->pauses), meanPause,
                static_cast<long long>(nominal.count()));
    const bool hashesEqual = compared != 0 && different == 0;
    const bool pausedEveryEntry = paced->pauses == entries;
    const bool paceWithinTarget = std::abs(meanPause - static_cast<double>(nominal.count())) <= 0.05 * nominal.count();
    std::printf("RESULT scan_files=%zu\n", files);
    std::printf("RESULT scan_bytes=%llu\n", static_cast<unsigned long long>(recorded.bytes));
    std::printf("RESULT scan_walk_s=%.3f\n", warm->walk);
    std::printf("RESULT scan_sha1sum_s=%.3f\n", sumTime);
    std::printf("RESULT scan_walk_without_pause_s=%.3f\n", *bare);
    std::printf("RESULT scan_ratio_to_sha1sum=%.3f\n", sumTime > 0 ? warm->walk / sumTime : 0.0);
    std::printf("RESULT scan_entries=%llu\n", static_cast<unsigned long long>(entries));
    std::printf("RESULT scan_pauses=%llu\n", static_cast<unsigned long long>(paced->pauses));
    std::printf("RESULT scan_pause_nominal_us=%lld\n", static_cast<long long>(nominal.count()));
    std::printf("RESULT scan_pause_mean_us=%.1f\n", meanPause);
    std::printf("RESULT scan_hashes_equal=%d\n", hashesEqual ? 1 : 0);
    std::printf("RESULT scan_pause_within_target=%d\n", paceWithinTarget ? 1 : 0);
    if (!hashesEqual) {
        std::fprintf(stderr, "FAIL: %s\n", compared == 0 ? "no hash could be compared" : "the scanner's hashes differ");
        return 1;
    }
    if (!pausedEveryEntry) {
        std::fprintf(stderr, "FAIL: %llu pauses for %llu directory entries\n",
                     static_cast<unsigned long long>(paced->pauses), static_cast<unsigned long long>(entries));
        return 1;
    }
    return paceWithinTarget ? 0 : 2;
}
