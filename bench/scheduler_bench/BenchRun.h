#pragma once
// What the scheduler benchmarks share: a private folder for stores, registry and logs (VL_ROOT,
// VL_REGISTRY_DIR and VL_RUNTIME_DIR point into it, removed at the end), result checks that fail
// the run, and medians printed one figure a line so they paste into a note as they stand.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace VL::Bench {

inline int& failures()
{
    static int count = 0;
    return count;
}

// A failed check is printed and fails the run: a wrong answer never passes as speed.
inline bool check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what);
        ++failures();
    }
    return condition;
}

inline double secondsOf(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class PrivateFolder {
public:
    explicit PrivateFolder(const char* stem)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        _path = tmpl;
        setenv("VL_ROOT", _path.c_str(), 1);
        setenv("VL_REGISTRY_DIR", (_path / "registry").c_str(), 1);
        setenv("VL_RUNTIME_DIR", (_path / "run").c_str(), 1);
    }
    ~PrivateFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

}  // namespace VL::Bench
