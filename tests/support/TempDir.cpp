#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace VL::Test {

namespace {

std::filesystem::path makeTempFolder(const std::filesystem::path& base) {
    std::string tmpl = (base / "vltest.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    return tmpl;
}

// A death test's child (run anew in the "threadsafe" style) dies without running destructors,
// so its folders would stay behind. The test process therefore keeps one folder of its own,
// named to its children by the environment, removes it when it exits, and the children make
// their folders inside it.
class ChildFolders {
public:
    static constexpr const char* kVariable = "VL_TEST_CHILD_FOLDERS";

    static ChildFolders& instance() {
        static ChildFolders folders;
        return folders;
    }

    std::filesystem::path baseForNewFolder() {
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
            const char* parent = std::getenv(kVariable);
            if (parent != nullptr && *parent != '\0') return parent;
        } else if (_path.empty()) {
            _path = makeTempFolder(std::filesystem::temp_directory_path());
            _owner = ::getpid();
            setenv(kVariable, _path.c_str(), 1);
        }
        return std::filesystem::temp_directory_path();
    }

    ~ChildFolders() {
        // Only by the process that made it: a forked child that exits must not take it along.
        if (!_path.empty() && ::getpid() == _owner) {
            std::error_code ec;
            std::filesystem::remove_all(_path, ec);
        }
    }

private:
    std::filesystem::path _path;
    pid_t _owner = 0;
};

// The mount points at or below `folder` in this process's namespace, deepest first.
std::vector<std::string> mountsBelow(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    const std::string base = folder.string();
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        if (point == base || point.rfind(base + "/", 0) == 0) found.push_back(point);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return found;
}

}  // namespace

TempDir::TempDir() : _path(makeTempFolder(ChildFolders::instance().baseForNewFolder())) {}

TempDir::~TempDir() {
    for (const auto& point : mountsBelow(_path)) ::umount2(point.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : _name(name) {
    const char* old = std::getenv(name);
    _hadOld = old != nullptr;
    if (old) {
        _old = old;
    }
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (_hadOld) {
        setenv(_name.c_str(), _old.c_str(), 1);
    } else {
        unsetenv(_name.c_str());
    }
}

PrivateRoot::PrivateRoot()
    : _root("VL_ROOT", _dir.path().c_str()),
      _registry("VL_REGISTRY_DIR", (_dir.path() / "registry").c_str()),
      _runtime("VL_RUNTIME_DIR", (_dir.path() / "run").c_str()) {}

}  // namespace VL::Test
