#pragma once
// Whether one key of the registry may have changed, asked without blocking: a number that moves
// on each time the key's values (and, when asked for, the values of its direct subkeys or the
// set of those subkeys) may have changed. A cache keeps the number it read before reading the
// key; it may serve its copy for as long as the number stays.
//
// By inotify: on the key's folder, on each direct subkey's folder when asked for, and on every
// folder from the registry's own folder down to the key, so a key that does not exist yet (or
// is deleted, or moved away) is noticed when it appears. Events are read without blocking at
// each call; a lost event (queue overflow), a watch that cannot be set up and a moved registry
// folder (VL_REGISTRY_DIR / VL_ROOT) count as a change. A write through this layer has queued
// its event when it returns, so the first call after it sees the change.
//
// Thread-safe. shared() gives one watch per key and form in the process (each holds one inotify
// descriptor).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/File/UniqueFd.h"

namespace VL::Platform::Registry {

class KeyChanges {
public:
    KeyChanges(std::wstring key, bool withSubkeys);
    KeyChanges(const KeyChanges&) = delete;
    KeyChanges& operator=(const KeyChanges&) = delete;

    static std::shared_ptr<KeyChanges> shared(const std::wstring& key, bool withSubkeys);

    // Moves on (never back) when something may have changed since the previous call.
    std::uint64_t generation();

private:
    enum class Role { Ancestor, Key, Subkey };
    struct Watch {
        int wd = -1;
        Role role = Role::Key;
        std::string child;  // for an ancestor: the folder on the way to the key
    };

    // Sets the watches up afresh; false when the key's folder could not be watched as a whole.
    bool arm();
    // Reads what is pending; true when something relevant happened (or may have).
    bool drain();
    bool relevant(const Watch& watch, std::uint32_t mask, const char* name) const;

    const std::wstring _key;
    const bool _withSubkeys;
    std::mutex _mutex;
    std::uint64_t _generation = 1;
    bool _armed = false;
    std::filesystem::path _base;  // the registry folder the watches were set up in
    UniqueFd _fd;
    std::vector<Watch> _watches;
};

}  // namespace VL::Platform::Registry
