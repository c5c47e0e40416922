#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace VL::Test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vltest.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    _path = tmpl;
}

TempDir::~TempDir() {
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
