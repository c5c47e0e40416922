#pragma once
// A machine setting under /proc/sys, changed for one scope and given back its value when the
// scope ends, however it ends (a failed assertion, an exception).
#include <fstream>
#include <string>

namespace VL::Test::Hostile {

class SysctlSetting {
public:
    SysctlSetting(std::string path, const std::string& value) : _path(std::move(path)) {
        std::ifstream(_path) >> _old;
        _changed = !_old.empty() && write(value);
    }
    ~SysctlSetting() {
        if (_changed) write(_old);
    }
    SysctlSetting(const SysctlSetting&) = delete;
    SysctlSetting& operator=(const SysctlSetting&) = delete;

    // False when it could not be changed (then nothing is given back).
    bool changed() const { return _changed; }

private:
    bool write(const std::string& value) const {
        std::ofstream out(_path);
        out << value << '\n';
        out.flush();
        return static_cast<bool>(out);
    }

    std::string _path;
    std::string _old;
    bool _changed = false;
};

}  // namespace VL::Test::Hostile
