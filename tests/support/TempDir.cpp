#include "support/TempDir.h"

#include "support/Leftovers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace VL::Test {

namespace {

constexpr const char* kPrefix = "vltest.";

// Named after its creator (pid and start time), so a run that was ended before its destructors
// ran leaves folders that the next run of any test program recognises and removes.
std::filesystem::path makeTempFolder(const std::filesystem::path& base) {
    sweepFolders(base, kPrefix);
    std::string tmpl = (base / (kPrefix + creatorMark() + ".XXXXXX")).string();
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

}  // namespace

TempDir::TempDir() : _path(makeTempFolder(ChildFolders::instance().baseForNewFolder())) {}

TempDir::~TempDir() {
    detachMountsBelow(_path);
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
