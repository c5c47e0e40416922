#include "Platform/Registry/KeyChanges.h"

#include "Platform/Locations/Locations.h"
#include "Platform/Registry/KeyPath.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace VL::Platform::Registry {

namespace {

constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// values.json is replaced by a rename; a writer of our own never writes it in place, but
// another tool might.
constexpr std::uint32_t kValues = kEntries | IN_CLOSE_WRITE;

}  // namespace

KeyChanges::KeyChanges(std::wstring key, bool withSubkeys) : _key(std::move(key)), _withSubkeys(withSubkeys) {}

std::shared_ptr<KeyChanges> KeyChanges::shared(const std::wstring& key, bool withSubkeys)
{
    static std::mutex mutex;
    static std::map<std::pair<std::wstring, bool>, std::shared_ptr<KeyChanges>> watches;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = watches[{key, withSubkeys}];
    if (!slot) {
        slot = std::make_shared<KeyChanges>(key, withSubkeys);
    }
    return slot;
}

std::uint64_t KeyChanges::generation()
{
    std::lock_guard<std::mutex> lock(_mutex);
    bool changed = !_armed || Locations::registryDir() != _base || drain();
    if (changed) {
        // Watch first, so a change made while the caller reads the key moves the number again.
        _armed = arm();
        ++_generation;
    }
    return _generation;
}

bool KeyChanges::arm()
{
    _watches.clear();
    _fd = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    Result result;
    const auto path = Detail::keyPath(_key, result);
    _base = Locations::registryDir();
    if (!_fd || !path) {
        return false;
    }
    auto add = [this](const std::filesystem::path& folder, std::uint32_t mask, Role role, std::string child) {
        const int wd = ::inotify_add_watch(_fd.get(), folder.c_str(), mask | kSelf | IN_ONLYDIR);
        if (wd < 0) {
            return false;
        }
        _watches.push_back(Watch{wd, role, std::move(child)});
        return true;
    };
    std::error_code ec;
    if (!std::filesystem::is_directory(path->base, ec)) {
        // No registry yet: its nearest existing parent tells when it appears.
        std::filesystem::path child = path->base;
        for (std::filesystem::path up = child.parent_path(); !up.empty(); child = up, up = up.parent_path()) {
            if (std::filesystem::is_directory(up, ec)) {
                return add(up, kEntries, Role::Ancestor, child.filename().string());
            }
            if (up == up.parent_path()) {
                break;
            }
        }
        return false;
    }
    // From the registry folder down: each level must exist before the next can be watched.
    std::filesystem::path folder = path->base;
    for (const std::string& part : path->parts) {
        if (!add(folder, kEntries, Role::Ancestor, part)) {
            // Nothing to watch below a folder that is missing: its parent's watch tells when it
            // appears. Without even the registry folder nothing can be watched at all.
            return !_watches.empty();
        }
        folder /= part;
    }
    if (!add(folder, kValues, Role::Key, {})) {
        return !_watches.empty();
    }
    if (_withSubkeys) {
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            // A subkey whose changes could not be seen would make every answer a guess.
            if (it->is_directory(typeError) && !add(it->path(), kValues, Role::Subkey, {})) {
                return false;
            }
        }
        if (ec) {
            return false;
        }
    }
    return true;
}

bool KeyChanges::relevant(const Watch& watch, std::uint32_t mask, const char* name) const
{
    if ((mask & (kSelf | IN_IGNORED | IN_UNMOUNT)) != 0) {
        return true;
    }
    switch (watch.role) {
    case Role::Ancestor:
        return watch.child == name;
    case Role::Key:
        return std::strcmp(name, Detail::kValuesFile) == 0 || (_withSubkeys && (mask & IN_ISDIR) != 0);
    case Role::Subkey:
        return std::strcmp(name, Detail::kValuesFile) == 0;
    }
    return true;
}

bool KeyChanges::drain()
{
    if (!_fd) {
        return true;
    }
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(_fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return changed || errno != EAGAIN;
        }
        if (n == 0) {
            return changed;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buffer + at, sizeof ev);
            const char* name = ev.len > 0 ? buffer + at + sizeof(inotify_event) : "";
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if ((ev.mask & IN_Q_OVERFLOW) != 0) {
                changed = true;
                continue;
            }
            for (const Watch& watch : _watches) {
                if (watch.wd == ev.wd && relevant(watch, ev.mask, name)) {
                    changed = true;
                }
            }
        }
    }
}

}  // namespace VL::Platform::Registry
