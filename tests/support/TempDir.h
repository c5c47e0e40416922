#pragma once
// A private folder for one test, removed with everything in it at the end; a mount left inside
// it (the bind mount of a driver that was killed) is detached first, so nothing stays behind.
#include <filesystem>
#include <string>

namespace VL::Test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::string _old;
    bool _hadOld;
};

// A whole private agent root: VL_ROOT, VL_REGISTRY_DIR and VL_RUNTIME_DIR point into a
// temporary folder for the life of the object.
class PrivateRoot {
public:
    PrivateRoot();
    const std::filesystem::path& path() const { return _dir.path(); }
    std::filesystem::path registryDir() const { return _dir.path() / "registry"; }
    std::filesystem::path runtimeDir() const { return _dir.path() / "run"; }

private:
    TempDir _dir;
    ScopedEnv _root;
    ScopedEnv _registry;
    ScopedEnv _runtime;
};

}  // namespace VL::Test
